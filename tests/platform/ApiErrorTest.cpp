/*
 * Checks how error numbers turn into event log lines, message box texts and plain error texts. The
 * fixture sends events to a file named after the process and replaces the message box with a
 * handler that records its calls, so both outputs can be compared. The language is process-wide
 * state: the expected English texts hold only while it is set to English.
 */
#include "platform/ApiError.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "platform/MessageBox.h"
#include "platform/SystemError.h"

namespace {

struct Shown {
    std::string text;
    MessageIcon icon;
};

class ApiErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        VtrCommon::SetLanguage(VtrCommon::Language::English);
        path_ = std::filesystem::temp_directory_path() /
                ("certrefresh-apierror-" + std::to_string(getpid()) + ".log");
        std::filesystem::remove(path_);
        setenv("CERTREFRESH_EVENT_LOG", path_.c_str(), 1);
        OpenEventSource("certrefresh-test");
        // The handler captures this fixture, so TearDown must take it out before the object goes.
        SetMessageBoxHandler([this](const std::string& text, MessageIcon icon) {
            shown_.push_back({text, icon});
        });
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        CloseEventSource();
        unsetenv("CERTREFRESH_EVENT_LOG");
        std::filesystem::remove(path_);
    }
    // Closes the event source before reading, so events reported after this call are no longer
    // captured. The timestamp up to the first space is cut off, as it differs on each run.
    std::string EventLines() {
        CloseEventSource();
        std::ifstream in(path_);
        std::string all, line;
        while (std::getline(in, line)) all += line.substr(line.find(' ') + 1) + "\n";
        return all;
    }
    std::filesystem::path path_;
    std::vector<Shown> shown_;
};

}  // namespace

TEST_F(ApiErrorTest, EventTextUsesSignedDecimal) {
    ReportApiError("CertOpenSystemStore", 5, false);
    // 0x80092004 is 2148081668 unsigned; as a signed 32-bit number, minus 4294967296, it is
    // -2146885628. The last argument turns the event into a warning.
    ReportApiError("CertAddCertificateContextToStore", 0x80092004L, false, true);
    EXPECT_EQ(EventLines(),
              "error CertOpenSystemStore error: 5\n"
              "warning CertAddCertificateContextToStore error: -2146885628\n");
    // With the third argument false the error goes to the log alone.
    EXPECT_TRUE(shown_.empty());
}

TEST_F(ApiErrorTest, MessageBoxShowsTheSystemText) {
    ReportApiErrorBox("fopen", EACCES);
    ReportApiError("QPrinter", ENOSPC, true, true);
    ASSERT_EQ(shown_.size(), 2u);
    // EACCES is 13 on Linux, shown as 0xD.
    EXPECT_EQ(shown_[0].text, std::string(std::strerror(EACCES)) + "\n(Errorcode: 0xD)");
    EXPECT_EQ(shown_[0].icon, MessageIcon::Error);
    EXPECT_EQ(shown_[1].icon, MessageIcon::Warning);
}

TEST(SystemErrorText, UnknownNumbersGiveTheCodeTextAlone) {
    VtrCommon::SetLanguage(VtrCommon::Language::English);
    EXPECT_EQ(GetSystemErrorText(0x80092004L), "Errorcode: 0x80092004");
    // Negative numbers appear as their 32-bit two's complement.
    EXPECT_EQ(GetSystemErrorText(-1), "Errorcode: 0xFFFFFFFF");
    EXPECT_EQ(GetSystemErrorText(99999), "Errorcode: 0x1869F");
    VtrCommon::SetLanguage(VtrCommon::Language::Hungarian);
    EXPECT_EQ(GetSystemErrorText(0x80092004L), "Hibak\u00F3d: 0x80092004");
    // Puts the language back for the tests that run later in this process.
    VtrCommon::SetLanguage(VtrCommon::Language::English);
}

TEST(SystemErrorText, RegisteredProvidersAnswerTheirOwnNumbers) {
    AddErrorTextProvider([](long n) -> std::optional<std::string> {
        // A provider returns nullopt for numbers it does not know, and the text then falls back to
        // the code: -8177 is answered here, -8178 is not.
        if (n == -8177) return std::string("The certificate is not trusted.");
        return std::nullopt;
    });
    EXPECT_EQ(GetSystemErrorText(-8177), "The certificate is not trusted.\n(Errorcode: 0xFFFFE00F)");
    EXPECT_EQ(GetSystemErrorText(-8178), "Errorcode: 0xFFFFE00E");
}

TEST(SystemErrorText, ErrnoValuesHaveTheirSystemText) {
    EXPECT_EQ(GetSystemErrorText(ENOENT), std::string(std::strerror(ENOENT)) + "\n(Errorcode: 0x2)");
}
