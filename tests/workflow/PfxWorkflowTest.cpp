/*
 * Runs the renewal workflow on PKCS#12 files written to a temporary folder, from choosing the file
 * and finding its password to writing the renewed file. Files are made with openssl, and the
 * renewed one is read back with it, so the workflow's own reading and writing are checked against
 * another tool. Tests script the file and password answers in the interface before Run, then
 * compare the questions asked, the messages shown and the query bodies. Loops over several cases
 * replace the interface each time so that answers and messages don't leak into the next case.
 */
#include <filesystem>

#include "WorkflowFixture.h"
#include "app/QueryBody.h"
#include "certs/Fingerprint.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace TestSupport;

namespace {

// Adds one key and a matching certificate from the accepted authority to the workflow fixture. The
// certificate is issued in the constructor's body because it needs the authority and the key,
// which are initialised before it.
class PfxWorkflowTest : public WorkflowTest {
  protected:
    PfxWorkflowTest() : authority(AcceptedAuthority()), key(GetTestKey(KeyType::Rsa2048, 70)) {
        certificate = IssueUserCertificate(authority, key, "Pfx User", 300, 20);
    }

    std::string File(const std::string& name) const { return (folder / name).string(); }

    TempDir folder{"certrefresh-pfx-workflow"};
    TestAuthority authority;
    // Borrowed from the test keys and not freed here.
    EVP_PKEY* key;
    X509Ptr certificate;
};

struct PasswordCase {
    const char* name;
    std::optional<std::string> filePassword;  // nullopt: no protection at all
    bool mac;
    // The answers in order; their number is also the number of password questions expected.
    std::vector<std::optional<std::string>> typed;
    // One less than the typed answers, as the last one opens the file: "wrong", "" and "secret"
    // give 2. Zero when nothing is typed.
    size_t incorrectMessages;
};

}  // namespace

// The password is found without asking (none, empty) or asked with the bare file name until
// it opens the file; files without a MAC open when their encrypted parts decrypt.
TEST_F(PfxWorkflowTest, PasswordIsProbedThenAskedUntilItOpensTheFile) {
    const PasswordCase cases[] = {
        {"no password", std::nullopt, false, {}, 0},
        {"empty password", "", true, {}, 0},
        {"typed", "secret", true, {"secret"}, 0},
        {"wrong then right", "secret", true, {"wrong", "", "secret"}, 2},
        {"non-ASCII",
         "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91",
         true,
         {"\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91"},
         0},
        {"without MAC", "secret", false, {"wrong", "secret"}, 1},
    };
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File("user.p12");
        WritePkcs12WithOpenssl(path, key, certificate.get(), c.filePassword, c.mac);
        ui = ScriptedInterface{};
        ui.files = {path};
        ui.passwords.assign(c.typed.begin(), c.typed.end());
        // Belongs to the fixture and not to the interface, so it needs its own reset; otherwise
        // the second case would see two bodies.
        queryBodies.clear();

        // No renewed certificate is scripted, so even an opened file ends before the renew step.
        // The query body below is the proof that it was read.
        EXPECT_FALSE(Run(StoreKindId::PfxFile).reachedRenewStep);

        EXPECT_EQ(ui.passwordNames, std::vector<std::string>(c.typed.size(), "user.p12"));
        EXPECT_EQ(ui.fileKinds, std::vector<RunFile>{RunFile::PfxFile});
        // Parentheses make this a number of equal copies. For "wrong then right" that is two
        // password errors, and the line below adds the plain message as the third.
        std::vector<Message> expected(c.incorrectMessages,
                                      {"Incorrect password!", MessageIcon::Error});
        expected.push_back({"There are no certificates!", std::nullopt});  // the empty lookup
        EXPECT_EQ(ui.messages, expected);
        EXPECT_EQ(queryBodies,
                  std::vector<std::string>{BuildQueryBody({GetKeyIdentifier(certificate.get())})});
    }
    // The path, then the run's end.
    const std::vector<std::string> information = EventTexts("information");
    // Guards the index two from the end.
    ASSERT_GE(information.size(), 2u);
    EXPECT_EQ(information[information.size() - 2], "PKCS#12 path: " + File("user.p12"));
    // A prefix test: rfind from position 0 matches at the start or not at all, so the rest of the
    // text may vary.
    EXPECT_EQ(information.back().rfind("Renewal run ended", 0), 0u) << information.back();
}

TEST_F(PfxWorkflowTest, CancelledChoicesStopSilently) {
    WritePkcs12WithOpenssl(File("user.p12"), key, certificate.get(), "secret");
    // The first run ends at the file choice, the second at the password question.
    ui.files = {std::nullopt, File("user.p12")};
    ui.passwords = {std::nullopt};

    EXPECT_FALSE(Run(StoreKindId::PfxFile).reachedRenewStep);
    EXPECT_FALSE(Run(StoreKindId::PfxFile).reachedRenewStep);

    EXPECT_TRUE(ui.messages.empty());
    // Just the second run had a file to ask about.
    EXPECT_EQ(ui.passwordNames.size(), 1u);
    EXPECT_TRUE(queryBodies.empty());
}

TEST_F(PfxWorkflowTest, FilesThatAreNotCandidatesStopWithTheirMessage) {
    WriteFile(folder / "text.p12", std::string("not a PKCS#12 file\n"));
    X509Ptr otherIssuer = IssueUserCertificate(OtherAuthority(), key, "Other", 300, 20);
    // The empty password is found without asking, so the issuer is what rules this file out.
    WritePkcs12WithOpenssl(File("other.p12"), key, otherIssuer.get(), "");
    WritePemFile(folder / "cert.pem", certificate.get());
    // The certificate has an accepted issuer but the file holds no key, so the missing key alone
    // decides.
    ASSERT_EQ(RunOpenssl({"pkcs12", "-export", "-nokeys", "-in", File("cert.pem"), "-out",
                          File("nokey.p12"), "-passout", "pass:"})
                  .exitCode,
              0);
    // The front end learns what each message means from the call, not from its words: a
    // message about the file, or that there is nothing to renew.
    const std::vector<RunFile> aboutTheFile = {RunFile::PfxFile};
    // The first three cases fail on the file itself; the last two open but hold nothing to renew.
    const struct {
        std::string file;
        Message message;
        std::vector<RunFile> fileMessages;
        size_t noCertificates;
    } cases[] = {
        {File("missing.p12"),
         {"Failed to open the PFX file!", MessageIcon::Error},
         aboutTheFile,
         0},
        // Only a regular file is opened, as on a system where a folder cannot be opened.
        {folder.path().string(),
         {"Failed to open the PFX file!", MessageIcon::Error},
         aboutTheFile,
         0},
        {File("text.p12"), {"Failed to parse the PFX file!", MessageIcon::Error}, aboutTheFile, 0},
        {File("other.p12"), {"There are no certificates!", std::nullopt}, {}, 1},
        {File("nokey.p12"), {"There are no certificates!", std::nullopt}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ui = ScriptedInterface{};
        ui.files = {c.file};
        EXPECT_FALSE(Run(StoreKindId::PfxFile).reachedRenewStep);
        EXPECT_EQ(ui.messages, std::vector<Message>{c.message});
        EXPECT_EQ(ui.fileMessages, c.fileMessages);
        EXPECT_EQ(ui.noCertificates, c.noCertificates);
    }
    // Not cleared inside the loop, so this covers all five cases.
    EXPECT_TRUE(queryBodies.empty());
}

// A confirmed renewal writes the new file beside the old one, protected like it.
TEST_F(PfxWorkflowTest, ConfirmedRenewalWritesTheNewFile) {
    WritePkcs12WithOpenssl(File("user.p12"), key, certificate.get(), "secret");
    renewed.push_back(IssueUserCertificate(authority, key, "Pfx User", 1, 700));
    ui.files = {File("user.p12")};
    // Typed once for the old file; the new file must open with the same password.
    ui.passwords = {std::string("secret")};

    const WorkflowResult result = Run(StoreKindId::PfxFile);

    EXPECT_TRUE(result.confirmed);
    EXPECT_FALSE(result.operationFailed);
    ASSERT_TRUE(ui.shownOutcome);
    const std::string newPath = ui.shownOutcome->newFile;
    ASSERT_FALSE(newPath.empty());
    EXPECT_EQ(std::filesystem::path(newPath).parent_path(), folder.path());
    // Reading with the old password shows that the protection was carried over. The options leave
    // out keys and CA certificates, so the output holds the user's certificate for the comparison
    // below.
    const ProcessResult read = RunOpenssl(
        {"pkcs12", "-legacy", "-in", newPath, "-passin", "pass:secret", "-nokeys", "-clcerts"});
    ASSERT_EQ(read.exitCode, 0) << read.errors;
    EXPECT_EQ(GetCertificateFingerprint(FromPem(read.output).get()),
              GetCertificateFingerprint(renewed[0].get()));
}
