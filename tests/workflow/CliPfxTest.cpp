#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "stores/Pkcs12Rewrite.h"

using namespace TestSupport;

namespace {

// PKCS#12 files made by the openssl command, renewed certificates from a ZIP file made by
// the zip command.
class CliPfxTest : public CliTest {
  protected:
    CliPfxTest() : authority(AcceptedAuthority()), key(GetTestKey(KeyType::Rsa2048, 94)) {
        oldCertificate = IssueUserCertificate(authority, key, "Pfx User", 300, 20);
        newCertificate = IssueUserCertificate(authority, key, "Pfx User", 1, 700);
        WriteCertificateZip(Path("renewed.zip"), {newCertificate.get()});
    }

    // The path the report names after "New PFX, P12 file".
    static std::string NewPfxPath(const std::string& out) {
        const std::vector<std::string> lines = Lines(out);
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i] == "New PFX, P12 file") return lines[i + 1];
        }
        return {};
    }

    TestAuthority authority;
    EVP_PKEY* key;
    X509Ptr oldCertificate;
    X509Ptr newCertificate;
};

struct PasswordCase {
    const char* name;
    std::optional<std::string> password;  // nullopt: a file without any protection
    bool mac;
    std::optional<std::string> passwordFile;  // the first line of --password-file
    std::string input;                        // typed answers
    int incorrect;                            // "Incorrect password!" messages
};

}  // namespace

// Every kind of protection opens, the renewed certificate comes from the ZIP file, and the
// new file holds the key with the new certificate under the same password.
TEST_F(CliPfxTest, RenewsFilesWithEveryKindOfPassword) {
    const std::string hungarian =
        "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p";
    const PasswordCase cases[] = {
        {"no password", std::nullopt, false, std::nullopt, "", 0},
        {"empty password", "", true, std::nullopt, "", 0},
        {"typed wrong once, then right", "s3cret", true, std::nullopt, "wrong\ns3cret\n", 1},
        {"non-ASCII password from a file", hungarian, true, hungarian + "\n", "", 0},
        {"without MAC", "s3cret", false, "s3cret\r\n", "", 0},
    };
    int index = 0;
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folderOfCase = Path("case" + std::to_string(index++));
        std::filesystem::create_directories(folderOfCase);
        const std::filesystem::path file = folderOfCase / "user.p12";
        WritePkcs12WithOpenssl(file, key, oldCertificate.get(), c.password, c.mac);
        std::vector<std::string> arguments = {"--pfx", file.string(), "--zip",
                                              Path("renewed.zip").string(), "--yes"};
        if (c.passwordFile) {
            WriteFile(folderOfCase / "password.txt", *c.passwordFile);
            arguments.insert(arguments.end(),
                             {"--password-file", (folderOfCase / "password.txt").string()});
        }

        const Run run = RunCli(arguments, c.input);

        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        size_t incorrect = 0;
        for (size_t at = run.err.find("error: Incorrect password!\n"); at != std::string::npos;
             at = run.err.find("error: Incorrect password!\n", at + 1)) {
            ++incorrect;
        }
        EXPECT_EQ(incorrect, static_cast<size_t>(c.incorrect)) << run.err;
        const std::string newPath = NewPfxPath(run.out);
        ASSERT_FALSE(newPath.empty()) << run.out;
        EXPECT_EQ(std::filesystem::path(newPath).parent_path(), folderOfCase);
        const std::string passin = "pass:" + c.password.value_or("");
        const ProcessResult certificate =
            RunOpenssl({"pkcs12", "-legacy", "-in", newPath, "-passin", passin, "-nokeys"});
        ASSERT_EQ(certificate.exitCode, 0) << certificate.errors;
        EXPECT_EQ(GetCertificateFingerprint(FromPem(certificate.output).get()),
                  GetCertificateFingerprint(newCertificate.get()));
        const ProcessResult privateKey = RunOpenssl(
            {"pkcs12", "-legacy", "-in", newPath, "-passin", passin, "-nocerts", "-nodes"});
        ASSERT_EQ(privateKey.exitCode, 0) << privateKey.errors;
        EXPECT_TRUE(Contains(privateKey.output, "-----BEGIN PRIVATE KEY-----"));
        const std::vector<std::string> information = EventTexts("information");
        EXPECT_NE(
            std::find(information.begin(), information.end(), "PKCS#12 path: " + file.string()),
            information.end());
    }
}

TEST_F(CliPfxTest, FileOfAnotherIssuerHasNoCertificates) {
    X509Ptr otherCertificate = IssueUserCertificate(OtherAuthority(), key, "Other", 300, 20);
    WritePkcs12WithOpenssl(Path("other.p12"), key, otherCertificate.get(), "");

    const Run run = RunCli(
        {"--pfx", Path("other.p12").string(), "--zip", Path("renewed.zip").string(), "--yes"});

    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.err, "message: There are no certificates!\n");
}

// A password file answers once: a wrong password ends the run instead of asking again;
// without any answer the question is cancelled.
TEST_F(CliPfxTest, WrongPasswordFromAFileOrNoAnswerStops) {
    WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), "s3cret");
    WriteFile(Path("wrong.txt"), std::string("not it\n"));

    const Run wrong = RunCli({"--pfx", Path("user.p12").string(), "--password-file",
                              Path("wrong.txt").string(), "--zip", Path("renewed.zip").string()});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.err, "error: Incorrect password!\n");

    const Run unanswered = RunCli({"--pfx", Path("user.p12").string()});
    EXPECT_EQ(unanswered.exitCode, 1);
    EXPECT_FALSE(Contains(unanswered.err, "Incorrect")) << unanswered.err;

    const Run missingFile = RunCli(
        {"--pfx", Path("user.p12").string(), "--password-file", Path("missing.txt").string()});
    EXPECT_EQ(missingFile.exitCode, 2);
    EXPECT_TRUE(Contains(missingFile.err, "missing.txt")) << missingFile.err;
}

TEST_F(CliPfxTest, UnreadableFilesStopWithTheirMessage) {
    WriteFile(Path("text.p12"), std::string("plain text\n"));
    const Run missing = RunCli({"--pfx", Path("missing.p12").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "error: Cannot read " + Path("missing.p12").string() +
                               ": No such file or directory\n");
    const Run text = RunCli({"--pfx", Path("text.p12").string()});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_EQ(text.err,
              "error: Failed to parse the PFX file! (" + Path("text.p12").string() + ")\n");
}

// A renewal that cannot be written (a folder stands where the new file would go) is shown as
// failed in the report, and the exit status says so.
TEST_F(CliPfxTest, FailedRenewalEndsWithStatusThree) {
    WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), "");
    const std::optional<std::string> target =
        RenewedPkcs12Path(Path("user.p12").string(), X509_get0_notAfter(newCertificate.get()));
    ASSERT_TRUE(target);
    std::filesystem::create_directories(std::filesystem::path(*target) / "in-the-way");

    const Run run =
        RunCli({"--pfx", Path("user.p12").string(), "--zip", Path("renewed.zip").string(), "--yes",
                "--report", Path("report.txt").string()});

    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    const std::vector<std::string> report = Lines(ReadFileText(Path("report.txt")));
    ASSERT_EQ(report.size(), 8u);
    EXPECT_EQ(report[3], GetCertificateFingerprint(oldCertificate.get()) + "\r");
    EXPECT_EQ(report[5], "\r");  // no new certificate
    EXPECT_EQ(report[7], "\r");
}

// The audit trail of a PKCS#12 renewal: the run's start, the ZIP file, the renewal with
// both fingerprints, the subject and the new file, and the counts at the end.
TEST_F(CliPfxTest, RenewalLeavesAnAuditTrail) {
    WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), "");

    const Run run = RunCli(
        {"--pfx", Path("user.p12").string(), "--zip", Path("renewed.zip").string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    const std::string newPath = NewPfxPath(run.out);
    EXPECT_EQ(EventTexts("information"),
              (std::vector<std::string>{
                  "Renewal run started: front end certrefresh-cli, PFX/P12 file, renewed "
                  "certificates from a ZIP file",
                  "PKCS#12 path: " + Path("user.p12").string(),
                  "Renewed certificates from the ZIP file " + Path("renewed.zip").string(),
                  "Certificate renewed: old " + GetCertificateFingerprint(oldCertificate.get()) +
                      ", new " + GetCertificateFingerprint(newCertificate.get()) +
                      ", subject \"Pfx User\", in the new file " + newPath,
                  "Renewal run ended: 1 renewed, 0 failed, 0 skipped"}));
    EXPECT_TRUE(EventTexts("error").empty());
}

// A failed PKCS#12 renewal is an error event with the file and the reason.
TEST_F(CliPfxTest, FailedRenewalIsAnErrorEventWithTheReason) {
    WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), "");
    const std::string target =
        *RenewedPkcs12Path(Path("user.p12").string(), X509_get0_notAfter(newCertificate.get()));
    std::filesystem::create_directories(std::filesystem::path(target) / "in-the-way");

    const Run run = RunCli(
        {"--pfx", Path("user.p12").string(), "--zip", Path("renewed.zip").string(), "--yes"});
    EXPECT_EQ(run.exitCode, 3);

    const std::string reason = "Failed to write the renewed PKCS#12 file of " +
                               Path("user.p12").string() + ": " + target + ": Is a directory";
    EXPECT_EQ(EventTexts("error"),
              (std::vector<std::string>{
                  reason, "Certificate renewal failed: old " +
                              GetCertificateFingerprint(oldCertificate.get()) + ", new " +
                              GetCertificateFingerprint(newCertificate.get()) +
                              ", subject \"Pfx User\", in the new file " +
                              Path("user.p12").string() + ": " + reason}));
    EXPECT_EQ(EventTexts("information").back(),
              "Renewal run ended: 0 renewed, 1 failed, 0 skipped");
}
