// certrefresh-cli over every store when one store is skipped: the shared database asks for
// its password and gets no answer, the Firefox profile is renewed. Each language names the
// skipped store with why, and the renewed store as people know it, in the text and the JSON.
#include <rapidjson/document.h>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "support/UserHome.h"

using namespace TestSupport;

namespace {

struct SkippedStoreCase {
    const char* language;
    const char* format;
    std::vector<std::string> expected;  // parts of the output (text: standard output)
};

class CliSkippedStoreTest : public CliTest, public ::testing::WithParamInterface<SkippedStoreCase> {
  protected:
    CliSkippedStoreTest() {
        SetEnvironment("HOME", home.path().string());
        const TestAuthority authority = AcceptedAuthority();
        EVP_PKEY* sharedKey = GetTestKey(KeyType::Rsa2048, 90);
        EVP_PKEY* profileKey = GetTestKey(KeyType::EcP256, 91);
        sharedOld = IssueUserCertificate(authority, sharedKey, "Shared User", 300, 20);
        profileOld = IssueUserCertificate(authority, profileKey, "Profile User", 300, 20);
        sharedNew = IssueUserCertificate(authority, sharedKey, "Shared User", 1, 700);
        profileNew = IssueUserCertificate(authority, profileKey, "Profile User", 1, 700);
        shared.emplace(home.path() / ".pki" / "nssdb", "shared-secret");
        shared->ImportWithKey("shared user", sharedKey, sharedOld.get());
        profile.emplace(home.AddProfile(".mozilla/firefox", "default-release",
                                        "k3j2.default-release", true, false));
        profile->ImportWithKey("profile user", profileKey, profileOld.get());
        WriteCertificateFolder(Path("renewed"), {sharedNew.get(), profileNew.get()});
        StartRepository(Path("renewed"));
    }

    UserHome home;
    std::optional<CertutilDatabase> shared;
    std::optional<CertutilDatabase> profile;
    X509Ptr sharedOld, profileOld, sharedNew, profileNew;
};

const SkippedStoreCase kCases[] = {
    {"en",
     "text",
     {"in the personal store Firefox — default-release\n", "Skipped store\r\n",
      "Shared database was skipped: a question the store needed was cancelled or not "
      "answered\r\n"}},
    {"hu",
     "text",
     {"helye: a személyes tároló (Firefox — default-release)\n", "Kihagyott tároló\r\n",
      "Közös adatbázis kimaradt, ok: a tároló egy szükséges kérdése megszakadt vagy "
      "megválaszolatlan maradt\r\n"}},
    {"en", "json", {}},
    {"hu", "json", {}},
};

}  // namespace

TEST_P(CliSkippedStoreTest, TheSkippedStoreIsNamedWithWhy) {
    const SkippedStoreCase& c = GetParam();
    const std::string report = Path("report.txt").string();
    std::vector<std::string> arguments = {"--every-store", "--yes",    "--lang",
                                          c.language,      "--format", c.format};
    if (std::string(c.format) == "text") {
        arguments.push_back("--report");
        arguments.push_back(report);
    }
    const Run run = RunCli(arguments);

    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    // The profile was renewed, the shared database left as it was.
    EXPECT_EQ(profile->Fingerprints(),
              (std::set<std::string>{GetCertificateFingerprint(profileNew.get())}));
    if (std::string(c.format) == "json") {
        rapidjson::Document document;
        document.Parse(run.out.c_str());
        ASSERT_TRUE(document.IsObject()) << run.out;
        const auto& notRead = document["notRead"];
        ASSERT_EQ(notRead.Size(), 1u) << run.out;
        // The store as the person reads its name, in the run's language.
        EXPECT_STREQ(notRead[0]["store"].GetString(),
                     std::string(c.language) == "hu" ? "Közös adatbázis" : "Shared database")
            << run.out;
        // English and typed for scripts, whatever the language.
        EXPECT_STREQ(notRead[0]["reasonCode"].GetString(), "question-cancelled") << run.out;
        EXPECT_STREQ(notRead[0]["reason"].GetString(),
                     "a question the store needed was cancelled or not answered")
            << run.out;
        ASSERT_EQ(document["rows"].Size(), 1u) << run.out;
        EXPECT_STREQ(document["rows"][0]["storeName"].GetString(), "Firefox — default-release")
            << run.out;
        // The person still reads it on standard error.
        EXPECT_TRUE(Contains(run.err, std::string(c.language) == "hu"
                                          ? "Közös adatbázis kimaradt"
                                          : "Shared database was skipped"))
            << run.err;
        return;
    }
    const std::string saved = ReadFileText(report);
    for (const std::string& part : c.expected) {
        const bool inReport = part.size() >= 2 && part.substr(part.size() - 2) == "\r\n";
        EXPECT_TRUE(Contains(inReport ? saved : run.out, part)) << part << "\n"
                                                                << run.out << "\n"
                                                                << saved;
    }
}

// A dry run and a declined confirmation each say that nothing was changed.
TEST_P(CliSkippedStoreTest, NothingChangedIsSaid) {
    const SkippedStoreCase& c = GetParam();
    if (std::string(c.format) != "text") GTEST_SKIP() << "said in the text output";
    const bool hungarian = std::string(c.language) == "hu";
    const Run dry = RunCli({"--every-store", "--dry-run", "--lang", c.language});
    EXPECT_TRUE(Contains(dry.out, hungarian ? "Próbafuttatás: semmi nem változott.\n"
                                            : "Dry run: nothing was changed.\n"))
        << dry.out;
    const Run declined = RunCli({"--every-store", "--lang", c.language}, "n\n");
    EXPECT_TRUE(
        Contains(declined.out, hungarian ? "Semmi nem változott.\n" : "Nothing was changed.\n"))
        << declined.out << declined.err;
    EXPECT_EQ(profile->Fingerprints(),
              (std::set<std::string>{GetCertificateFingerprint(profileOld.get())}));
}

INSTANTIATE_TEST_SUITE_P(Languages, CliSkippedStoreTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SkippedStoreCase>& info) {
                             return std::string(info.param.language) + "_" + info.param.format;
                         });
