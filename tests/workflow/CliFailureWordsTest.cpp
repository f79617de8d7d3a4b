// What certrefresh-cli says when a run cannot go on: the repository's failures in words,
// the audit trail of runs that stop early, Ctrl-C at a question, texts in Hungarian, no
// secret in any text, and a report that never replaces the run's own files.

#include <rapidjson/document.h>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"

using namespace TestSupport;

namespace {

class CliFailureWordsTest : public CliTest {
  protected:
    CliFailureWordsTest() : key(GetTestKey(KeyType::Rsa2048, 97)) {
        const TestAuthority authority = AcceptedAuthority();
        oldCertificate = IssueUserCertificate(authority, key, "Words User", 300, 20);
        newCertificate = IssueUserCertificate(authority, key, "Words User", 1, 700);
        WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), "");
        WriteCertificateZip(Path("renewed.zip"), {newCertificate.get()});
    }

    Run RunPfx(const std::vector<std::string>& more = {}, const std::string& input = "") {
        std::vector<std::string> arguments = {"--pfx", Path("user.p12").string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return RunCli(arguments, input);
    }

    bool HasEvent(const std::string& type, const std::string& start) const {
        for (const std::string& text : EventTexts(type)) {
            if (text.rfind(start, 0) == 0) return true;
        }
        return false;
    }

    // Every started run has ended.
    void ExpectEveryRunEnded() const {
        size_t started = 0;
        size_t ended = 0;
        for (const std::string& text : EventTexts("information")) {
            if (text.rfind("Renewal run started", 0) == 0) ++started;
            if (text.rfind("Renewal run ended", 0) == 0) ++ended;
        }
        EXPECT_EQ(started, ended) << ReadFileText(Path("events.log"));
    }

    // Where the renewal of user.p12 is written: user_<expiry>.p12.
    std::filesystem::path RenewedPath() const {
        char expiry[16];
        struct tm tm {};
        ASN1_TIME_to_tm(X509_get0_notAfter(newCertificate.get()), &tm);
        std::strftime(expiry, sizeof expiry, "%Y%m%d", &tm);
        return Path(std::string("user_") + expiry + ".p12");
    }

    EVP_PKEY* key;
    X509Ptr oldCertificate;
    X509Ptr newCertificate;
};

}  // namespace

// A failed lookup says that the repository could not be used, which address, what went
// wrong, and then the library's own words.
TEST_F(CliFailureWordsTest, RepositoryFailuresInWords) {
    const std::string closed = "https://127.0.0.1:9/";
    const Run refused = RunPfx({"--yes"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err.rfind("error: The certificate repository " + closed +
                                    "razavevozedtar/certsearch_json.php?func=search cannot be "
                                    "reached: the connection failed.",
                                0),
              0u)
        << refused.err;
    EXPECT_TRUE(Contains(refused.err, "\nDetails: ")) << refused.err;

    const Run hungarian = RunPfx({"--yes", "--lang", "hu"});
    EXPECT_EQ(hungarian.err.rfind("hiba: A kiadói tanúsítványtár (" + closed, 0), 0u)
        << hungarian.err;
    EXPECT_TRUE(Contains(hungarian.err, "nem érhető el")) << hungarian.err;
    EXPECT_TRUE(Contains(hungarian.err, "\nRészletek: ")) << hungarian.err;

    StartScriptedRepository(R"({"body": "{\"certificates\": []}"})", false);
    const Run untrusted = RunPfx({"--yes"});
    EXPECT_EQ(untrusted.exitCode, 1);
    EXPECT_TRUE(Contains(untrusted.err,
                         "cannot be trusted: its TLS certificate could not be "
                         "verified"))
        << untrusted.err;
    EXPECT_TRUE(Contains(untrusted.err, "CERTREFRESH_CA_FILE")) << untrusted.err;
    EXPECT_TRUE(Contains(untrusted.err, "Details: SSL certificate problem")) << untrusted.err;

    StartScriptedRepository(R"({"status": 503, "reason": "Unavailable", "body": "down"})");
    const Run unavailable = RunPfx({"--yes"});
    EXPECT_EQ(unavailable.exitCode, 1);
    EXPECT_TRUE(Contains(unavailable.err, "answered with HTTP status 503.")) << unavailable.err;
    ExpectEveryRunEnded();
}

// The address's user name and password appear in no event, document or message.
TEST_F(CliFailureWordsTest, CredentialsInTheAddressAreNeverShown) {
    SetEnvironment("CERTREFRESH_REPOSITORY_URL", "https://alice:s3cretWord@127.0.0.1:9/");
    const Run run = RunPfx({"--yes", "--format", "json"});
    EXPECT_EQ(run.exitCode, 1);
    const std::string events = ReadFileText(Path("events.log"));
    for (const std::string& text : {events, run.out, run.err}) {
        EXPECT_FALSE(Contains(text, "s3cretWord")) << text;
        EXPECT_FALSE(Contains(text, "alice")) << text;
    }
    EXPECT_TRUE(Contains(events, "the repository https://127.0.0.1:9/")) << events;
    rapidjson::Document document;
    document.Parse(run.out.c_str());
    ASSERT_TRUE(document.IsObject()) << run.out;
    EXPECT_STREQ(document["source"].GetString(),
                 "https://127.0.0.1:9/razavevozedtar/certsearch_json.php?func=search");
    // The run stopped before its proposals: the document says why, as the check's does.
    ASSERT_TRUE(document["error"].IsString()) << run.out;
    EXPECT_TRUE(Contains(document["error"].GetString(), "cannot be reached")) << run.out;
}

// Every run that starts ends in the audit trail, with the reason when it stops early; a
// missing file is logged with its path.
TEST_F(CliFailureWordsTest, EveryStartedRunEnds) {
    WriteFile(Path("bad.zip"), std::string("not an archive"));
    EXPECT_EQ(RunPfx({"--zip", Path("bad.zip").string(), "--yes"}).exitCode, 1);
    EXPECT_EQ(RunCli({"--pfx", Path("missing.p12").string(), "--yes"}).exitCode, 1);
    EXPECT_TRUE(HasEvent("error", "Cannot read " + Path("missing.p12").string() + ": "))
        << ReadFileText(Path("events.log"));
    // A password question that gets no answer.
    WritePkcs12WithOpenssl(Path("locked.p12"), key, oldCertificate.get(), "s3cret");
    EXPECT_EQ(RunCli({"--pfx", Path("locked.p12").string(), "--yes"}).exitCode, 1);
    ExpectEveryRunEnded();
    EXPECT_TRUE(HasEvent("information",
                         "Renewal run ended early while collecting the "
                         "certificates: Cannot read " +
                             Path("missing.p12").string()))
        << ReadFileText(Path("events.log"));
}

// Nothing to renew is said in a sentence; the status stays 4.
TEST_F(CliFailureWordsTest, NothingToRenewIsSaid) {
    const X509Ptr unrelated = IssueUserCertificate(
        AcceptedAuthority(), GetTestKey(KeyType::Rsa2048, 96), "Someone Else", 1, 700);
    WriteCertificateZip(Path("other.zip"), {unrelated.get()});
    const Run run = RunPfx({"--zip", Path("other.zip").string(), "--yes"});
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_TRUE(
        Contains(run.err, "message: Nothing to renew: no certificate has a renewal to propose.\n"))
        << run.err;
    // A row without an operation leaves no trailing blank.
    EXPECT_TRUE(Contains(run.out, "    Operation:\n")) << run.out;
    EXPECT_FALSE(Contains(run.out, " \n")) << run.out;
    ExpectEveryRunEnded();
}

// --help, usage errors and the kinds of messages in Hungarian, by option or by locale.
TEST_F(CliFailureWordsTest, HungarianHelpAndUsage) {
    const Run help = RunCli({"--lang", "hu", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Használat: certrefresh-cli [KAPCSOLÓK]\n", 0), 0u) << help.out;
    EXPECT_TRUE(Contains(help.out, "  130  ")) << help.out;

    const Run wrong = RunCli({"--store", "usb", "--lang=hu"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.err,
              "certrefresh-cli: a --store értéke ezek egyike lehet: personal, pfx, card, pem\n"
              "Segítség: certrefresh-cli --help\n");

    SetEnvironment("LC_ALL", "hu_HU.UTF-8");
    const Run byLocale = RunCli({"--bogus"});
    EXPECT_EQ(byLocale.err,
              "certrefresh-cli: ismeretlen kapcsoló: --bogus\nSegítség: certrefresh-cli --help\n");
    const Run missing = RunCli({"--pfx", Path("missing.p12").string(), "--yes"});
    EXPECT_EQ(missing.err.rfind("hiba: ", 0), 0u) << missing.err;
}

// The report never replaces the event log, the CA file or the renewed file of this run;
// the last is refused once the proposals are known, before anything is written.
TEST_F(CliFailureWordsTest, ReportNeverReplacesTheRunsOwnFiles) {
    WriteFile(Path("anchors.pem"), std::string("kept\n"));
    SetEnvironment("CERTREFRESH_CA_FILE", Path("anchors.pem").string());
    WriteFile(Path("events.log"), std::string());
    for (const std::string name : {"events.log", "anchors.pem"}) {
        SCOPED_TRACE(name);
        const std::string before = ReadFileText(Path(name));
        const Run run = RunPfx(
            {"--zip", Path("renewed.zip").string(), "--yes", "--report", Path(name).string()});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(Contains(run.err, "the report would overwrite it")) << run.err;
        if (name != "events.log") {
            EXPECT_EQ(ReadFileText(Path(name)), before);
        }
    }

    const std::filesystem::path renewed = RenewedPath();
    const Run run =
        RunPfx({"--zip", Path("renewed.zip").string(), "--yes", "--report", renewed.string()});
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "--report " + renewed.string() +
                                      " is the same file as the renewed file (" + renewed.string() +
                                      ")"))
        << run.err;
    // Nothing was renewed and nothing written under either name.
    EXPECT_FALSE(Contains(run.out, "Renewed")) << run.out;
    EXPECT_FALSE(std::filesystem::exists(renewed));
    ExpectEveryRunEnded();
}

// Ctrl-C at a password question on a terminal: the terminal echoes again, the run's end
// is logged and the status is the documented 130.
TEST_F(CliFailureWordsTest, CtrlCAtAQuestionRestoresTheTerminal) {
    WritePkcs12WithOpenssl(Path("locked.p12"), key, oldCertificate.get(), "s3cret");
    std::vector<std::string> command = {
        SystemPython(), CERTREFRESH_SOURCE_DIR "/tests/support/pty_run.py",
        "Password for", "\\x03",
        "--",           "env"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), {CERTREFRESH_CLI, "--pfx", Path("locked.p12").string()});
    const ProcessResult result = RunProcess(command);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    rapidjson::Document report;
    report.Parse(result.output.c_str());
    ASSERT_TRUE(report.IsObject()) << result.output;
    EXPECT_EQ(report["status"].GetInt(), 130) << report["output"].GetString();
    EXPECT_TRUE(report["echo"].GetBool()) << report["output"].GetString();
    EXPECT_TRUE(Contains(report["output"].GetString(), "Interrupted (Ctrl-C).")) << result.output;
    EXPECT_TRUE(HasEvent("information",
                         "Renewal run ended early while collecting the "
                         "certificates: Interrupted with Ctrl-C"))
        << ReadFileText(Path("events.log"));
}

// The renewed file's name already taken: by the same renewal, the change counts as done;
// by anything else, the change fails naming the file, and the file stays as it was.
TEST_F(CliFailureWordsTest, TheRenewedFileNeverOverwritesAnother) {
    WriteFile(RenewedPath(), std::string("someone else's file"));
    const Run taken = RunPfx({"--zip", Path("renewed.zip").string(), "--yes"});
    EXPECT_EQ(taken.exitCode, 3) << taken.out << taken.err;
    EXPECT_TRUE(Contains(taken.err, RenewedPath().string() + " already exists")) << taken.err;
    EXPECT_EQ(ReadFileText(RenewedPath()), "someone else's file");

    std::filesystem::remove(RenewedPath());
    ASSERT_EQ(RunPfx({"--zip", Path("renewed.zip").string(), "--yes"}).exitCode, 0);
    const std::string first = ReadFileText(RenewedPath());
    const Run again = RunPfx({"--zip", Path("renewed.zip").string(), "--yes"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(ReadFileText(RenewedPath()), first);
    EXPECT_TRUE(HasEvent("information", "The renewed file " + RenewedPath().string() +
                                            " already holds the renewed certificate"))
        << ReadFileText(Path("events.log"));
}

// A renewal found already in its place counts as done and is told so, in each language: in
// the line of the change, in the report's "Result", and in the JSON. For a PFX file the
// renewed name holds the same renewal; for the personal store the database holds the
// renewed certificate with the key already, and only the old one is deleted.
TEST_F(CliFailureWordsTest, ARenewalAlreadyThereIsTold) {
    ASSERT_EQ(RunPfx({"--zip", Path("renewed.zip").string(), "--yes"}).exitCode, 0);
    const std::string oldFp = GetCertificateFingerprint(oldCertificate.get());
    const std::string newFp = GetCertificateFingerprint(newCertificate.get());
    const struct {
        const char* language;
        std::string line;      // the start of the line, up to the old certificate
        std::string fileLine;  // its end for the PFX file
        std::string result;    // the report's "Result" block for the PFX file
        std::string storeLine;
    } cases[] = {
        {"en", "Already there: ",
         " (" + oldFp + "), new certificate " + newFp + " in the new file " +
             RenewedPath().string() + "\n",
         "Result\r\nalready there: the renewed certificate was already in the new file " +
             RenewedPath().string() + "\r\n",
         " (" + oldFp + "), new certificate " + newFp + " in the personal store " +
             Path("nssdb-en").string()},
        {"hu", "M\xC3\xA1r megvolt: ",
         " (" + oldFp + "), az \xC3\xBAj tan\xC3\xBAs\xC3\xADtv\xC3\xA1ny (" + newFp +
             ") helye: az \xC3\xBAj f\xC3\xA1jl (" + RenewedPath().string() + ")\n",
         "Eredm\xC3\xA9ny\r\nm\xC3\xA1r megvolt: a meg\xC3\xBAj\xC3\xADtott "
         "tan\xC3\xBAs\xC3\xADtv\xC3\xA1ny m\xC3\xA1r kor\xC3\xA1"
         "bban beker\xC3\xBClt, hely: "
         "az \xC3\xBAj f\xC3\xA1jl (" +
             RenewedPath().string() + ")\r\n",
         " (" + oldFp + "), az \xC3\xBAj tan\xC3\xBAs\xC3\xADtv\xC3\xA1ny (" + newFp +
             ") helye: a szem\xC3\xA9lyes t\xC3\xA1rol\xC3\xB3 (" + Path("nssdb-hu").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        const std::string report = Path(std::string("report-") + c.language + ".txt").string();
        const Run pfx = RunPfx({"--lang", c.language, "--zip", Path("renewed.zip").string(),
                                "--yes", "--report", report});
        EXPECT_EQ(pfx.exitCode, 0) << pfx.out << pfx.err;
        EXPECT_TRUE(Contains(pfx.out, c.line)) << pfx.out;
        EXPECT_TRUE(Contains(pfx.out, c.fileLine)) << pfx.out;
        EXPECT_TRUE(Contains(ReadFileText(report), c.result)) << ReadFileText(report);

        CertutilDatabase database(Path(std::string("nssdb-") + c.language));
        database.ImportWithKey("words user", key, oldCertificate.get());
        database.ImportCertificate("words user renewed", newCertificate.get());
        const Run store = RunCli({"--lang", c.language, "--nssdb", database.directory().string(),
                                  "--zip", Path("renewed.zip").string(), "--yes"});
        EXPECT_EQ(store.exitCode, 0) << store.out << store.err;
        EXPECT_TRUE(Contains(store.out, c.line)) << store.out;
        EXPECT_TRUE(Contains(store.out, c.storeLine)) << store.out;
        EXPECT_EQ(database.Fingerprints(), std::set<std::string>{newFp});
    }
    const Run json = RunPfx({"--zip", Path("renewed.zip").string(), "--yes", "--format", "json"});
    rapidjson::Document document;
    document.Parse(json.out.c_str());
    ASSERT_TRUE(document.IsObject()) << json.out;
    EXPECT_STREQ(document["rows"][0]["result"].GetString(), "renewed");
    EXPECT_TRUE(document["rows"][0]["alreadyThere"].GetBool());
    EXPECT_TRUE(document["rows"][0]["reasonCode"].IsNull());
}
