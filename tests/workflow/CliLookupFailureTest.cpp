/*
 * Runs the command-line program against a scripted repository server and checks how a run ends
 * when the lookup yields no usable certificate. The fixture writes one PKCS#12 file with an empty
 * password, and a test scripts the server's answer before RunLookup starts the program on that
 * file. Exit status and standard error are compared after each run, and the refusal tests also
 * search the event log.
 */
#include "CliTestKit.h"

using namespace TestSupport;

namespace {

// A PKCS#12 file that opens without asking, so that every run reaches the lookup.
class CliLookupFailureTest : public CliTest {
  protected:
    CliLookupFailureTest() {
        EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 98);
        X509Ptr certificate = IssueUserCertificate(AcceptedAuthority(), key, "User", 300, 20);
        WritePkcs12WithOpenssl(Path("user.p12"), key, certificate.get(), "");
    }

    // The extra arguments go after the fixed ones, so a test can add an option such as --zip
    // without repeating the rest.
    Run RunLookup(const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments = {"--pfx", Path("user.p12").string(), "--yes"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return RunCli(arguments);
    }
};

}  // namespace

// Answers the repository refuses end the run with its message and exit status 1; the
// event log names the reason.
TEST_F(CliLookupFailureTest, RefusedRepositoryAnswersStopTheRun) {
    const struct {
        const char* name;
        std::string responses;
        std::string event;
        std::string message;
    } cases[] = {
        {"not found", R"({"status": 404, "reason": "Not Found", "body": "missing"})",
         "Bad status code: 404", " answered with HTTP status 404.\n"},
        {"bad content type", R"({"content_type": "text/html", "body": "<html></html>"})",
         "Bad content type: text/html", "error: The server's response is bad.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartScriptedRepository(c.responses);

        const Run run = RunLookup();

        EXPECT_EQ(run.exitCode, 1);
        // Only the end is compared, because the 404 message begins with text that the table does
        // not fix.
        EXPECT_TRUE(run.err.ends_with(c.message)) << run.err;
        const std::vector<std::string> errors = EventTexts("error");
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.event), errors.end())
            << ReadFileText(Path("events.log"));
    }
}

// A server whose certificate the program does not trust is never talked to.
TEST_F(CliLookupFailureTest, UntrustedServerStopsTheRun) {
    // The scripted answer is a well-formed empty list, which ends a trusted run with status 4 in
    // the next test. Status 1 here therefore shows that the run stopped at the certificate.
    StartScriptedRepository(R"({"body": "{\"certificates\": []}"})", false);

    const Run run = RunLookup();

    EXPECT_EQ(run.exitCode, 1);
    const size_t details = run.err.find("\nDetails: SSL certificate problem: ");
    ASSERT_NE(details, std::string::npos) << run.err;
    // The event names the address asked and the library's reason.
    const std::vector<std::string> errors = EventTexts("error");
    // The reason runs to the end of standard error, so it includes the final newline, which the
    // comparison below drops.
    const std::string reason = run.err.substr(details + std::string("\nDetails: ").size());
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [&](const std::string& text) {
                               // The prefix stops before the port, which the test does not know
                               // beforehand.
                               return text.rfind("HTTP error: 60 for https://127.0.0.1:", 0) == 0 &&
                                      Contains(text, "/razavevozedtar/certsearch_json.php") &&
                                      Contains(text, reason.substr(0, reason.size() - 1));
                           }),
              errors.end())
        << ReadFileText(Path("events.log"));
}

// An empty list has its own status 4 and is a "message", not an "error". The server still offers
// that empty list during the second run, so status 1 there comes from the archive.
TEST_F(CliLookupFailureTest, EmptyAnswersAndBadArchivesStopTheRun) {
    StartScriptedRepository(R"({"body": "{\"certificates\": []}"})");
    const Run empty = RunLookup();
    EXPECT_EQ(empty.exitCode, 4);
    EXPECT_EQ(empty.err, "message: There are no certificates!\n");

    WriteFile(Path("bad.zip"), std::string("not an archive"));
    const Run badZip = RunLookup({"--zip", Path("bad.zip").string()});
    EXPECT_EQ(badZip.exitCode, 1);
    EXPECT_EQ(badZip.err, "error: The file is bad. (" + Path("bad.zip").string() + ")\n");
}
