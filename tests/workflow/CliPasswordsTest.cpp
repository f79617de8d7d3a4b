// certrefresh-cli's password questions: a personal store's password typed wrong and then
// right on a terminal, and --password-file answering several PKCS#12 files of one run by
// their paths.
#include <rapidjson/document.h>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "support/UserHome.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

class CliPasswordsTest : public RenewedKeyTest {
  protected:
    CliPasswordsTest() : RenewedKeyTest(96, "Password User") {
        SetEnvironment("HOME", home.path().string());
        secondKey = GetTestKey(KeyType::EcP256, 97);
        secondOld = IssueUserCertificate(authority, secondKey, "Second User", 300, 20);
        secondNew = IssueUserCertificate(authority, secondKey, "Second User", 1, 700);
        WriteCertificateZip(Path("both.zip"), {newCertificate.get(), secondNew.get()});
    }

    // Runs the program on a pseudo-terminal, typing each pair's keys after its prompt.
    rapidjson::Document RunOnTerminal(const std::vector<std::string>& promptsAndKeys,
                                      const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {SystemPython(),
                                            CERTREFRESH_SOURCE_DIR "/tests/support/pty_run.py"};
        command.insert(command.end(), promptsAndKeys.begin(), promptsAndKeys.end());
        command.insert(command.end(), {"--", "env"});
        command.insert(command.end(), environment.begin(), environment.end());
        command.push_back(CERTREFRESH_CLI);
        command.insert(command.end(), arguments.begin(), arguments.end());
        const ProcessResult result = RunProcess(command);
        rapidjson::Document report;
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        report.Parse(result.output.c_str());
        EXPECT_TRUE(report.IsObject()) << result.output;
        return report;
    }

    UserHome home;
    EVP_PKEY* secondKey;
    X509Ptr secondOld, secondNew;
};

// The only store is a Firefox profile protected with a password. A wrong answer on the
// terminal is told with the program's own words and the question, naming the chosen store,
// is asked again; the right answer then renews the store.
TEST_F(CliPasswordsTest, WrongDatabasePasswordIsToldAndAskedAgainOnTheTerminal) {
    const fs::path profile =
        home.AddProfile(".mozilla/firefox", "default-release", "p4w5.default-release", true, false);
    CertutilDatabase database(profile, "db-pass");
    database.ImportWithKey("password user", key, oldCertificate.get());

    const rapidjson::Document report =
        RunOnTerminal({"Password for Firefox", "wrong\\n", "Password for Firefox", "db-pass\\n"},
                      {"--zip", Path("renewed.zip").string(), "--yes"});

    const std::string output = report["output"].GetString();
    EXPECT_EQ(report["status"].GetInt(), 0) << output;
    const std::string question = "Password for Firefox \xE2\x80\x94 default-release: ";
    const size_t first = output.find(question);
    const size_t told = output.find("error: Incorrect password!", first);
    const size_t again = output.find(question, first + question.size());
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_NE(told, std::string::npos) << output;
    EXPECT_NE(again, std::string::npos) << output;
    EXPECT_LT(told, again) << output;
    EXPECT_EQ(output.find("Incorrect password!", again), std::string::npos) << output;
    EXPECT_EQ(database.Fingerprints(),
              std::set<std::string>{GetCertificateFingerprint(newCertificate.get())});
}

// Two PKCS#12 files with the same name in two folders, each with its own password, renewed
// in one run: --password-file answers each by its path (as given, or another path to the
// same file; a bare name answers every file of that name, the first line any file not
// named), also for the check, and the report names both renewed files, each row with its
// own.
TEST_F(CliPasswordsTest, PasswordFileAnswersEachPkcs12FileByItsPath) {
    struct Case {
        std::string name;
        // The password file's lines after the first, given the two files' paths.
        std::function<std::string(const fs::path& a, const fs::path& b)> file;
    };
    const std::vector<Case> cases = {
        {"first line and a path",
         [](const fs::path&, const fs::path& b) { return "alpha\n" + b.string() + "\tbeta\n"; }},
        {"two paths, one of them another path to the file",
         [](const fs::path& a, const fs::path& b) {
             return "nothing\n" + (a.parent_path() / "." / a.filename()).string() + "\talpha\n" +
                    b.string() + "\tbeta\n";
         }},
        {"a bare name and a path",
         [](const fs::path&, const fs::path& b) {
             return "nothing\nuser.p12\talpha\n" + b.string() + "\tbeta\n";
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path caseFolder = Path("case" + std::to_string(++index));
        const fs::path a = caseFolder / "a" / "user.p12";
        const fs::path b = caseFolder / "b" / "user.p12";
        fs::create_directories(a.parent_path());
        fs::create_directories(b.parent_path());
        WritePkcs12WithOpenssl(a, key, oldCertificate.get(), std::string("alpha"));
        WritePkcs12WithOpenssl(b, secondKey, secondOld.get(), std::string("beta"));
        const fs::path passwords = caseFolder / "passwords.txt";
        const fs::path reportFile = caseFolder / "report.txt";
        WriteFile(passwords, c.file(a, b));

        // The check reads both files with their own passwords.
        const Run check =
            RunCli({"--check", "--pfx", a.string(), "--pfx", b.string(), "--password-file",
                    passwords.string(), "--zip", Path("both.zip").string()});
        EXPECT_EQ(check.exitCode, 5) << check.out << check.err;
        EXPECT_FALSE(Contains(check.out, "not checked")) << check.out;

        const Run run =
            RunCli({"--every-store", "--pfx", a.string(), "--pfx", b.string(), "--password-file",
                    passwords.string(), "--zip", Path("both.zip").string(), "--yes", "--report",
                    reportFile.string()});

        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        std::vector<fs::path> renewed;
        for (const fs::path& folder : {a.parent_path(), b.parent_path()}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (entry.path().filename() != "user.p12") renewed.push_back(entry.path());
            }
        }
        ASSERT_EQ(renewed.size(), 2u) << run.out;
        const std::vector<std::string> lines = Lines(ReadFileText(reportFile));
        for (const fs::path& file : renewed) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), file.string() + "\r"), lines.end())
                << file << "\n"
                << ReadFileText(reportFile);
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "renewed in the new file " + file.string() + "\r"),
                      lines.end())
                << file << "\n"
                << ReadFileText(reportFile);
        }
    }
}

}  // namespace
