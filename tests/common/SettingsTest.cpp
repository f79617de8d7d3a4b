/*
 * Checks that each setting follows its environment variable and falls back to its default when the
 * variable is unset or empty.
 */
#include "common/Settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

TEST(Settings, EnvironmentOverridesAndDefaults) {
    const struct {
        const char* variable;
        std::function<std::string()> read;
        std::string fallback;
    } cases[] = {
        {"CERTREFRESH_EVENT_LOG", Settings::EventLogFile, ""},
        {"CERTREFRESH_NSSDB", Settings::NssDatabase, ""},
        {"CERTREFRESH_PKCS11_MODULE", Settings::Pkcs11Module, "libgtop11dotnet.so"},
        {"CERTREFRESH_REPOSITORY_URL", Settings::RepositoryUrl, ""},
        {"CERTREFRESH_CA_FILE", Settings::ExtraCaFile, ""},
    };
    for (const auto& c : cases) {
        // The same function is read in three states in a row, so a setting that kept its first
        // answer would fail here.
        unsetenv(c.variable);
        EXPECT_EQ(c.read(), c.fallback) << c.variable;
        setenv(c.variable, "", 1);
        EXPECT_EQ(c.read(), c.fallback) << c.variable << " empty means the default";
        setenv(c.variable, "/some/value", 1);
        EXPECT_EQ(c.read(), "/some/value") << c.variable;
        unsetenv(c.variable);
    }
    // A fixed count, to be changed with the list of settings; it is larger than the table above.
    EXPECT_EQ(Settings::AllSettings().size(), 8u);
}
