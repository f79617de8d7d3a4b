#include <rapidjson/document.h>

#include <functional>
#include <utility>

#include "CliTestKit.h"
#include "certs/CertificateDescription.h"
#include "certs/CommonName.h"
#include "certs/Fingerprint.h"
#include "stores/Pkcs12Rewrite.h"

using namespace TestSupport;

namespace {

// PKCS#12 files made by the openssl command, renewed certificates from a ZIP file made by
// the zip command.
class CliPfxTest : public RenewedKeyTest {
  protected:
    CliPfxTest() : RenewedKeyTest(94, "Pfx User") {}

    // The path the report names after "New PFX, P12 file".
    static std::string NewPfxPath(const std::string& out) {
        const std::vector<std::string> lines = Lines(out);
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i] == "New PFX, P12 file") return lines[i + 1];
        }
        return {};
    }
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

struct IssuerCase {
    const char* name;
    // Issuer certificate and signing key of the offered certificate.
    std::function<std::pair<X509*, EVP_PKEY*>(const TestAuthority& accepted,
                                              const TestAuthority& nobody,
                                              const TestAuthority& otherAccepted)>
        issuer;
    std::string refusal;  // empty: the file is renewed
};

// A certificate for the user's key is a renewal only when the authority issued it: its
// issuer is the old certificate's or an accepted issuing CA, and its certification path
// verifies as well as the old certificate's does (here, to the CA certificate the file holds).
TEST_F(CliPfxTest, OnlyTheAuthoritysCertificateRenewsTheFile) {
    const TestAuthority nobody{MakeCaCertificate("Nobody CA", GetTestKey(KeyType::Rsa2048, 42)),
                               GetTestKey(KeyType::Rsa2048, 42)};
    const TestAuthority otherAccepted{
        MakeCaCertificate("Ardenta Issuing CA 07", GetTestKey(KeyType::Rsa2048, 43)),
        GetTestKey(KeyType::Rsa2048, 43)};
    const IssuerCase cases[] = {
        {"foreign issuer",
         [](const TestAuthority&, const TestAuthority& n, const TestAuthority&) {
             return std::make_pair(n.certificate.get(), n.key);
         },
         "its issuer is neither the old certificate's issuer nor an accepted issuing CA"},
        {"accepted issuer with a bad signature",
         [](const TestAuthority& a, const TestAuthority& n, const TestAuthority&) {
             return std::make_pair(a.certificate.get(), n.key);
         },
         "its signature does not verify with the certificate of the CA it names as its issuer"},
        // Another CA than the old certificate's needs a path to what the file trusts.
        {"another accepted issuer without the CA at hand",
         [](const TestAuthority&, const TestAuthority&, const TestAuthority& o) {
             return std::make_pair(o.certificate.get(), o.key);
         },
         "it does not chain to a trusted root, while the certificate it would replace does; the "
         "authority's root certificate in the store or among the system's trust anchors would "
         "let it through"},
        {"genuine renewal",
         [](const TestAuthority& a, const TestAuthority&, const TestAuthority&) {
             return std::make_pair(a.certificate.get(), a.key);
         },
         ""},
    };
    int index = 0;
    for (const IssuerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path caseFolder = Path("issuer" + std::to_string(index++));
        std::filesystem::create_directories(caseFolder);
        const std::filesystem::path file = caseFolder / "user.p12";
        WritePkcs12WithOpenssl(file, key, oldCertificate.get(), "", true,
                               authority.certificate.get());
        const auto [issuer, signer] = c.issuer(authority, nobody, otherAccepted);
        const TestAuthority signing{X509Ptr(X509_dup(issuer)), signer};
        X509Ptr offered = IssueUserCertificate(signing, key, "Pfx User", 1, 700);
        WriteCertificateZip(caseFolder / "offered.zip", {offered.get()});
        const std::vector<std::string> eventsBefore = EventTexts("warning");

        const Run run = RunCli(
            {"--pfx", file.string(), "--zip", (caseFolder / "offered.zip").string(), "--yes"});

        std::vector<std::string> warnings = EventTexts("warning");
        warnings.erase(warnings.begin(),
                       warnings.begin() + static_cast<std::ptrdiff_t>(eventsBefore.size()));
        if (c.refusal.empty()) {
            ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_EQ(NewPfxPath(run.out).empty(), false) << run.out;
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            EXPECT_TRUE(NewPfxPath(run.out).empty()) << run.out;
            // The proposal tells the refusal and why, and so does a warning line.
            EXPECT_TRUE(Contains(run.out, "Renewal refused: " + c.refusal)) << run.out;
            EXPECT_TRUE(Contains(run.err, "warning: ")) << run.err;
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(caseFolder),
                                    std::filesystem::directory_iterator()),
                      3)  // the file, the ZIP and its staging folder: nothing new
                << run.out;
            EXPECT_EQ(warnings, std::vector<std::string>{
                                    "Renewed certificate refused, subject \"CN=Pfx User\", "
                                    "issuer \"CN=" +
                                    GetSubjectCommonName(issuer) + "\": " + c.refusal});
        }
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
    EXPECT_EQ(wrong.err, "error: Incorrect password!\nerror: The password in " +
                             Path("wrong.txt").string() + " does not open " +
                             Path("user.p12").string() + ".\n");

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
// failed, with where and why, in each language: the failure line names the new file, the
// report marks the row failed with the reason, the JSON says the same, and the exit status
// says so.
TEST_F(CliPfxTest, FailedRenewalEndsWithStatusThree) {
    WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), "");
    const std::optional<std::string> target =
        RenewedPkcs12Path(Path("user.p12").string(), X509_get0_notAfter(newCertificate.get()));
    ASSERT_TRUE(target);
    std::filesystem::create_directories(std::filesystem::path(*target) / "in-the-way");
    const std::string reason = "the file " + *target +
                               " already exists and does not hold the renewed certificate; it "
                               "was left as it is";
    const std::string reasonHu = "a(z) " + *target +
                                 " f\xC3\xA1jl m\xC3\xA1r l\xC3\xA9tezik, \xC3\xA9s nem a "
                                 "meg\xC3\xBAj\xC3\xADtott tan\xC3\xBAs\xC3\xADtv\xC3\xA1nyt "
                                 "tartalmazza; v\xC3\xA1ltozatlanul maradt";
    const std::string oldFp = GetCertificateFingerprint(oldCertificate.get());
    struct Case {
        std::string language;
        std::string resultLabel;
        std::string result;
        std::string line;
    };
    for (const Case& c : {
             Case{"en", "Result", "failed in the new file " + *target + ": " + reason,
                  "error: Failed: Certificate - Subject: Pfx User (" + oldFp +
                      ") in the new file " + *target + ": " + reason + "\n"},
             Case{"hu", "Eredm\xC3\xA9ny",
                  "sikertelen, hely: az \xC3\xBAj f\xC3\xA1jl (" + *target + "), ok: " + reasonHu,
                  "hiba: Sikertelen: Tan\xC3\xBAs\xC3\xADtv\xC3\xA1ny - Tulajdonos: Pfx User (" +
                      oldFp + "), hely: az \xC3\xBAj f\xC3\xA1jl (" + *target +
                      "), ok: " + reasonHu + "\n"},
         }) {
        SCOPED_TRACE(c.language);
        const Run run = RunCli({"--lang", c.language, "--pfx", Path("user.p12").string(), "--zip",
                                Path("renewed.zip").string(), "--yes", "--report",
                                Path("report.txt").string(), "--format", "json"});

        EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, c.line)) << run.err;
        const std::vector<std::string> report = Lines(ReadFileText(Path("report.txt")));
        ASSERT_EQ(report.size(), 10u);
        EXPECT_EQ(report[3], oldFp + "\r");
        // The failed row still names the renewed certificate it was to write.
        EXPECT_TRUE(Contains(report[5], ": Pfx User\r")) << report[5];
        EXPECT_EQ(report[7], GetCertificateFingerprint(newCertificate.get()) + "\r");
        EXPECT_EQ(report[8], c.resultLabel + "\r");
        EXPECT_EQ(report[9], c.result + "\r");
        rapidjson::Document document;
        document.Parse(run.out.c_str());
        ASSERT_TRUE(document.IsObject()) << run.out;
        const rapidjson::Value& row = document["rows"][0];
        EXPECT_STREQ(row["result"].GetString(), "failed");
        // Machine readers get the English reason and its stable code in every language.
        EXPECT_EQ(std::string(row["reason"].GetString()), reason);
        EXPECT_STREQ(row["reasonCode"].GetString(), "new-file-taken");
        EXPECT_FALSE(row["alreadyThere"].GetBool());
        EXPECT_EQ(std::string(row["destination"].GetString()), *target);
    }
}

// A report path that is the same file as one of the run's inputs (under any name) is refused
// before anything runs, and the file stays as it was.
TEST_F(CliPfxTest, ReportOverAnInputIsRefusedBeforeAnythingRuns) {
    WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), "s3cret");
    WriteFile(Path("password.txt"), std::string("s3cret\n"));
    CertutilDatabase database(Path("nssdb"));
    std::filesystem::create_hard_link(Path("user.p12"), Path("same-as-pfx.txt"));
    const std::vector<std::string> pfxRun = {"--pfx",
                                             Path("user.p12").string(),
                                             "--zip",
                                             Path("renewed.zip").string(),
                                             "--password-file",
                                             Path("password.txt").string(),
                                             "--nssdb",
                                             database.directory().string(),
                                             "--yes"};
    const struct {
        const char* name;
        std::filesystem::path report;
        std::string input;  // as the message names it
    } cases[] = {
        {"the PKCS#12 file", Path("user.p12"), "--pfx (" + Path("user.p12").string() + ")"},
        {"a hard link to it", Path("same-as-pfx.txt"), "--pfx (" + Path("user.p12").string() + ")"},
        {"the ZIP file", Path("renewed.zip"), "--zip (" + Path("renewed.zip").string() + ")"},
        {"the password file", Path("password.txt"),
         "--password-file (" + Path("password.txt").string() + ")"},
        {"the key database", database.directory() / "key4.db",
         "the certificate database (" + (database.directory() / "key4.db").string() + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = ReadFileText(c.report);
        std::vector<std::string> arguments = pfxRun;
        arguments.insert(arguments.end(), {"--report", c.report.string()});

        const Run run = RunCli(arguments);

        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(Contains(run.err, "--report " + c.report.string() + " is the same file as " +
                                          c.input + "; the report would overwrite it"))
            << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_EQ(ReadFileText(c.report), before);
    }
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              7);  // nothing written beside the inputs
}

// The audit trail of a PKCS#12 renewal: the run's start, the ZIP file, the renewal with
// both fingerprints, the subject and the new file, and the counts at the end.
TEST_F(CliPfxTest, RenewalLeavesAnAuditTrail) {
    // The file carries its issuing CA, so that the renewal's signature is checked.
    WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), "", true,
                           authority.certificate.get());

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

    const std::string reason = "the file " + target +
                               " already exists and does not hold the renewed certificate; it "
                               "was left as it is";
    EXPECT_EQ(
        EventTexts("error"),
        (std::vector<std::string>{
            "Failed to write the renewed PKCS#12 file of " + Path("user.p12").string() + ": " +
                reason,
            "Certificate renewal failed: old " + GetCertificateFingerprint(oldCertificate.get()) +
                ", new " + GetCertificateFingerprint(newCertificate.get()) +
                ", subject \"Pfx User\", in the new file " + target + ": " + reason}));
    EXPECT_EQ(EventTexts("information").back(),
              "Renewal run ended: 0 renewed, 1 failed, 0 skipped");
}
