#include <openssl/x509.h>

#include <rapidjson/document.h>

#include <sstream>

#include "CliTestKit.h"
#include "certs/CertificateDescription.h"
#include "certs/Fingerprint.h"
#include "cli/CliMain.h"
#include "fault/FaultModuleHandle.h"
#include "token/SoftHsmToken.h"

using namespace TestSupport;

namespace {

constexpr const char* kModule = SoftHsmToken::kModulePath;

// A SoftHSM2 token holding a signing certificate that expires soon, with its key pair
// (ID 01, "Signing"), and a key pair without certificate (ID 02, "Encryption"). The
// repository holds a renewal of the certificate and a certificate for the bare key.
// SoftHSM2 lists a free, uninitialised slot besides the token, which is never offered: the
// token is taken without a question.
class CliCardTest : public CliTest {
  protected:
    CliCardTest()
        : token("CertRefresh Card", "123456", "12345678"),
          database(Path("nssdb")),
          signingKey(GetTestKey(KeyType::Rsa2048, 95)),
          encryptionKey(GetTestKey(KeyType::EcP256, 96)) {
        const TestAuthority authority = AcceptedAuthority();
        oldSigning = IssueUserCertificate(authority, signingKey, "Card User", 300, 10,
                                          KeyUsage::kDigitalSignature);
        newSigning = IssueUserCertificate(authority, signingKey, "Card User", 1, 700,
                                          KeyUsage::kDigitalSignature);
        newEncryption = IssueUserCertificate(authority, encryptionKey, "Card User", 1, 700,
                                             KeyUsage::kKeyAgreement);
        WriteKeyPair(signingKey, "01", "Signing");
        WriteDerFile(token.File("old.der"), oldSigning.get());
        token.WriteObject(token.File("old.der"), "cert", "01", "Signing");
        WriteKeyPair(encryptionKey, "02", "Encryption");
        // The issuing CA's certificate, as cards carry it: the bare key takes a certificate
        // only from an issuing CA at hand to check its signature.
        WriteDerFile(token.File("ca.der"), authority.certificate.get());
        token.WriteObject(token.File("ca.der"), "cert", "a0", "Issuing CA");
        WriteCertificateFolder(Path("renewed"), {newSigning.get(), newEncryption.get()});
        WriteCertificateZip(Path("renewed.zip"), {newSigning.get(), newEncryption.get()});
        StartRepository(Path("renewed"));
        WriteFile(Path("pin.txt"), std::string("123456\n"));
        SetEnvironment("CERTREFRESH_NSSDB", database.directory().string());
    }

    void WriteKeyPair(EVP_PKEY* key, const std::string& id, const std::string& label) {
        WritePrivateKeyDerFile(token.File(id + ".key.der"), key);
        WritePublicKeyDerFile(token.File(id + ".pub.der"), key);
        token.WriteObject(token.File(id + ".key.der"), "privkey", id, label);
        token.WriteObject(token.File(id + ".pub.der"), "pubkey", id, label);
    }

    std::string CertificateOnToken(const std::string& id) {
        const std::string file = token.File("read-" + id + ".der");
        token.Pkcs11Tool({"--read-object", "--type", "cert", "--id", id, "--output-file", file});
        return GetCertificateFingerprint(FromDer([&] {
                                             const std::string bytes = ReadFileText(file);
                                             return std::vector<unsigned char>(bytes.begin(),
                                                                               bytes.end());
                                         }())
                                             .get());
    }

    SoftHsmToken token;
    CertutilDatabase database;
    EVP_PKEY* signingKey;
    EVP_PKEY* encryptionKey;
    X509Ptr oldSigning, newSigning, newEncryption;
};

}  // namespace

// The old certificate is replaced and the bare key gets its certificate, both under the
// IDs and labels of the objects they belong to; the person is asked to re-insert the token.
TEST_F(CliCardTest, RenewsTheTokenUnderTheOldIdsAndLabels) {
    SetEnvironment("CERTREFRESH_PKCS11_MODULE", kModule);

    const Run run = RunCli({"--store", "card", "--pin-file", Path("pin.txt").string(), "--yes"});

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "information: Please, remove the token, and insert it again!\n");
    EXPECT_TRUE(Contains(run.out, "    Operation: delete and install\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "    Operation: install\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "    Label: Signing\n    Identifier: 01\n")) << run.out;
    EXPECT_TRUE(Contains(run.out,
                         "Renew certificates\n"
                         "  [done]    Install new certificate: Signing\n"
                         "  [done]    Delete old certificate: Signing\n"
                         "  [done]    Install new certificate: Encryption\n"))
        << run.out;

    EXPECT_EQ(CertificateOnToken("01"), GetCertificateFingerprint(newSigning.get()));
    EXPECT_EQ(CertificateOnToken("02"), GetCertificateFingerprint(newEncryption.get()));
    const std::string objects = token.Pkcs11Tool({"--list-objects", "--type", "cert"});
    EXPECT_TRUE(Contains(objects, "label:      Signing")) << objects;
    EXPECT_TRUE(Contains(objects, "label:      Encryption")) << objects;
    size_t certificates = 0;
    for (size_t at = objects.find("Certificate Object"); at != std::string::npos;
         at = objects.find("Certificate Object", at + 1)) {
        ++certificates;
    }
    EXPECT_EQ(certificates, 3u) << objects;  // and the issuing CA's, untouched

    const std::vector<std::string> information = EventTexts("information");
    EXPECT_NE(std::find(information.begin(), information.end(),
                        std::string("PKCS#11 module path: ") + kModule),
              information.end());
    EXPECT_NE(std::find(information.begin(), information.end(), "Token requires login: yes"),
              information.end());
    EXPECT_TRUE(EventTexts("error").empty());
}

TEST_F(CliCardTest, WrongPinStopsTheRun) {
    WriteFile(Path("wrong-pin.txt"), std::string("654321\n"));

    const Run run = RunCli({"--store", "card", "--module", kModule, "--pin-file",
                            Path("wrong-pin.txt").string(), "--yes"});

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "error: Wrong PIN!\n");
    EXPECT_EQ(CertificateOnToken("01"), GetCertificateFingerprint(oldSigning.get()));
}

// With a second token the reader must be chosen. Without a terminal it cannot be asked: the
// run stops as a usage error listing "token label — slot description", and so does a
// position outside the list; the free slot is never listed.
TEST_F(CliCardTest, ReaderChoiceNeedsSlotWithoutATerminal) {
    RunProcess({"softhsm2-util", "--init-token", "--free", "--label", "Second Card", "--pin",
                "654321", "--so-pin", "87654321"});
    const Run unasked = RunCli({"--store", "card", "--module", kModule});
    EXPECT_EQ(unasked.exitCode, 2);
    EXPECT_TRUE(Contains(unasked.err, "--slot N:")) << unasked.err;
    EXPECT_TRUE(Contains(unasked.err, ". CertRefresh Card — SoftHSM slot ID 0x")) << unasked.err;
    EXPECT_TRUE(Contains(unasked.err, ". Second Card — SoftHSM slot ID 0x")) << unasked.err;
    EXPECT_FALSE(Contains(unasked.err, "  3. ")) << unasked.err;

    const Run outside = RunCli({"--store", "card", "--module", kModule, "--slot", "9"});
    EXPECT_EQ(outside.exitCode, 2);
    EXPECT_TRUE(Contains(outside.err, "--slot 9 is not in the list of 2 readers")) << outside.err;
}

// Scripts name the token by its label or a PKCS#11 URI, whatever the slot order; no match,
// or several, is a usage error listing the tokens as URIs. --slot with one token takes only 1.
TEST_F(CliCardTest, TokensByName) {
    const Run alone = RunCli({"--store", "card", "--module", kModule, "--slot", "2", "--pin-file",
                              Path("pin.txt").string(), "--dry-run"});
    EXPECT_EQ(alone.exitCode, 2);
    EXPECT_TRUE(Contains(alone.err, "--slot 2: there is one token, and --slot 1 names it"))
        << alone.err;
    EXPECT_EQ(RunCli({"--store", "card", "--module", kModule, "--slot", "1", "--pin-file",
                      Path("pin.txt").string(), "--dry-run"})
                  .exitCode,
              0);

    RunProcess({"softhsm2-util", "--init-token", "--free", "--label", "Second Card", "--pin",
                "654321", "--so-pin", "87654321"});
    const Run nobody = RunCli({"--store", "card", "--module", kModule, "--token",
                               "pkcs11:token=Nobody", "--pin-file", Path("pin.txt").string()});
    EXPECT_EQ(nobody.exitCode, 2);
    EXPECT_TRUE(Contains(nobody.err, "--token pkcs11:token=Nobody matches no token")) << nobody.err;
    EXPECT_TRUE(
        Contains(nobody.err, "  pkcs11:token=Second%20Card;manufacturer=SoftHSM%20project;"))
        << nobody.err;
    const size_t start = nobody.err.find("  pkcs11:token=CertRefresh%20Card;");
    ASSERT_NE(start, std::string::npos) << nobody.err;
    const std::string uri = nobody.err.substr(start + 2, nobody.err.find('\n', start) - start - 2);

    const Run several = RunCli({"--store", "card", "--module", kModule, "--token",
                                "pkcs11:manufacturer=SoftHSM%20project", "--dry-run"});
    EXPECT_EQ(several.exitCode, 2);
    EXPECT_TRUE(Contains(several.err, "matches several tokens")) << several.err;

    const Run byUri = RunCli({"--store", "card", "--module", kModule, "--token", uri, "--pin-file",
                              Path("pin.txt").string(), "--dry-run"});
    EXPECT_EQ(byUri.exitCode, 0) << uri << "\n" << byUri.err;

    const Run byLabel =
        RunCli({"--store", "card", "--module", kModule, "--token", "CertRefresh Card", "--pin-file",
                Path("pin.txt").string(), "--yes"});
    ASSERT_EQ(byLabel.exitCode, 0) << byLabel.err;
    EXPECT_EQ(CertificateOnToken("01"), GetCertificateFingerprint(newSigning.get()));

    const Run badUri = RunCli({"--store", "card", "--token", "pkcs11:colour=red"});
    EXPECT_EQ(badUri.exitCode, 2);
    EXPECT_TRUE(Contains(badUri.err, "unknown attribute \"colour\"")) << badUri.err;
}

TEST_F(CliCardTest, DryRunChangesNothing) {
    const Run run = RunCli({"--store", "card", "--module", kModule, "--pin-file",
                            Path("pin.txt").string(), "--dry-run"});

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_EQ(CertificateOnToken("01"), GetCertificateFingerprint(oldSigning.get()));
}

// With no module setting at all, the card vendor's module is missing and p11-kit's proxy
// offers the slots of every registered module: SoftHSM2 registers itself, so its token is
// renewed.
TEST_F(CliCardTest, TokenOfARegisteredModuleIsRenewedWithoutAModuleSetting) {
    SetEnvironment("CERTREFRESH_PKCS11_MODULE", "");

    const Run run = RunCli({"--store", "card", "--pin-file", Path("pin.txt").string(), "--yes"});

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(CertificateOnToken("01"), GetCertificateFingerprint(newSigning.get()));
    EXPECT_EQ(CertificateOnToken("02"), GetCertificateFingerprint(newEncryption.get()));
    const std::vector<std::string> information = EventTexts("information");
    ASSERT_GE(information.size(), 3u);  // after the run's start
    EXPECT_EQ(information[1], "PKCS#11 module path: libgtop11dotnet.so");
    EXPECT_EQ(information[2], "PKCS#11 module path: p11-kit-proxy.so");
    EXPECT_TRUE(EventTexts("error").empty());
}

// After the renewal the personal store is searched for copies of the replaced card
// certificate. The database does not know the card, so the copy's key is not found: the
// copy stays and the search is logged.
TEST_F(CliCardTest, CopiesOfReplacedCertificatesAreLookedUpInThePersonalStore) {
    database.ImportCertificate("Card copy", oldSigning.get());

    const Run run = RunCli(
        {"--store", "card", "--module", kModule, "--pin-file", Path("pin.txt").string(), "--yes"});

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(database.Fingerprints(),
              std::set<std::string>{GetCertificateFingerprint(oldSigning.get())});
    EXPECT_EQ(EventTexts("warning"),
              std::vector<std::string>{"No key prov info prop for cert with fingerprint " +
                                       GetCertificateFingerprint(oldSigning.get())});
    EXPECT_EQ(run.err, "information: Please, remove the token, and insert it again!\n");
}

// Each change names the token it went to; a key that had no certificate is named by its
// label.
TEST_F(CliCardTest, ChangeLinesNameTheToken) {
    const Run run = RunCli(
        {"--store", "card", "--module", kModule, "--pin-file", Path("pin.txt").string(), "--yes"});

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "Renewed: " + GetCertificateDescription(oldSigning.get()) + " (" +
                                      GetCertificateFingerprint(oldSigning.get()) +
                                      "), new certificate " +
                                      GetCertificateFingerprint(newSigning.get()) +
                                      " in the token \"CertRefresh Card\"\n"))
        << run.out;
    EXPECT_TRUE(Contains(run.out,
                         "Renewed: no certificate has been installed yet (the key labelled "
                         "\"Encryption\"), new certificate " +
                             GetCertificateFingerprint(newEncryption.get()) +
                             " in the token \"CertRefresh Card\"\n"))
        << run.out;
}

// A renewal an earlier run left on the token beside the old certificate (same ID): only the
// old one is left to delete, and the change is told as already there, in each language, in
// the change line, the audit trail and the JSON.
TEST_F(CliCardTest, ARenewalAlreadyOnTheTokenIsTold) {
    WriteDerFile(token.File("new.der"), newSigning.get());
    token.WriteObject(token.File("new.der"), "cert", "01", "Signing");
    const std::string oldFp = GetCertificateFingerprint(oldSigning.get());
    const std::string newFp = GetCertificateFingerprint(newSigning.get());
    // The change line: its start, then the old certificate's description in the language of
    // the run, then the rest.
    const struct {
        const char* language;
        std::string start;
        std::string end;
    } cases[] = {
        {"en", "\nAlready there: ",
         " (" + oldFp + "), new certificate " + newFp + " in the token \"CertRefresh Card\"\n"},
        {"hu", "\nM\xC3\xA1r megvolt: ",
         " (" + oldFp + "), az \xC3\xBAj tan\xC3\xBAs\xC3\xADtv\xC3\xA1ny (" + newFp +
             ") helye: a(z) \xE2\x80\x9E"
             "CertRefresh Card\xE2\x80\x9D token\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // The old certificate as the interrupted run left it, beside its renewal.
        token.WriteObject(token.File("old.der"), "cert", "01", "Signing");
        const Run run =
            RunCli({"--lang", c.language, "--store", "card", "--module", kModule, "--pin-file",
                    Path("pin.txt").string(), "--zip", Path("renewed.zip").string(), "--yes"});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const size_t start = run.out.find(c.start);
        ASSERT_NE(start, std::string::npos) << run.out;
        const std::string line = run.out.substr(start + 1, run.out.find('\n', start + 1) - start);
        EXPECT_TRUE(line.size() > c.end.size() &&
                    line.compare(line.size() - c.end.size(), c.end.size(), c.end) == 0)
            << line;
        // Only the renewal is left under ID 01.
        EXPECT_EQ(CertificateOnToken("01"), newFp);
        const std::string objects = token.Pkcs11Tool({"--list-objects", "--type", "cert"});
        EXPECT_EQ(objects.find("ID:         01"), objects.rfind("ID:         01")) << objects;
    }
    EXPECT_TRUE(Contains(ReadFileText(Path("events.log")),
                         "in the token \"CertRefresh Card\", already there"))
        << ReadFileText(Path("events.log"));

    token.WriteObject(token.File("old.der"), "cert", "01", "Signing");
    const Run json =
        RunCli({"--store", "card", "--module", kModule, "--pin-file", Path("pin.txt").string(),
                "--zip", Path("renewed.zip").string(), "--yes", "--format", "json"});
    ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
    rapidjson::Document document;
    document.Parse(json.out.c_str());
    ASSERT_TRUE(document.IsObject()) << json.out;
    size_t told = 0;
    for (const rapidjson::Value& row : document["rows"].GetArray()) {
        if (!row["alreadyThere"].GetBool()) continue;
        ++told;
        EXPECT_STREQ(row["result"].GetString(), "renewed");
        EXPECT_STREQ(row["old"]["fingerprint"].GetString(), oldFp.c_str());
        EXPECT_STREQ(row["destination"].GetString(), "CertRefresh Card");
        EXPECT_TRUE(row["reasonCode"].IsNull());
    }
    EXPECT_EQ(told, 1u) << json.out;
}

// Two renewals at once could leave the same certificate twice under one ID: the extra copy
// gets a ticked row of its own that deletes it (and offers no renewal), the renewal leaves
// exactly one certificate under the ID, and the check lists the certificate once. Whether
// the copies are the renewal itself or the old certificate that is renewed in the same run.
TEST_F(CliCardTest, AnExtraCopyUnderOneIdIsDeletedAndListedOnce) {
    const std::string newFp = GetCertificateFingerprint(newSigning.get());
    const struct {
        const char* name;
        X509* held;
        const char* language;
        const char* words;
    } cases[] = {
        {"the renewal twice", newSigning.get(), "en",
         "New certificate: extra copy of the certificate under the same ID\n"},
        {"the old certificate twice", oldSigning.get(), "hu",
         "f\xC3\xB6l\xC3\xB6sleges m\xC3\xA1solat az ugyanezen azonos\xC3\xADt\xC3\xB3 alatti "
         "tan\xC3\xBAs\xC3\xADtv\xC3\xA1nyr\xC3\xB3l\n"},
    };
    const auto certificatesUnder01 = [&] {
        const std::string objects = token.Pkcs11Tool({"--list-objects", "--type", "cert"});
        size_t count = 0;
        for (size_t at = objects.find("ID:         01\n"); at != std::string::npos;
             at = objects.find("ID:         01\n", at + 1)) {
            ++count;
        }
        return count;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        while (certificatesUnder01() > 0) {
            token.Pkcs11Tool({"--delete-object", "--type", "cert", "--id", "01"});
        }
        WriteDerFile(token.File("held.der"), c.held);
        token.WriteObject(token.File("held.der"), "cert", "01", "Signing");
        token.WriteObject(token.File("held.der"), "cert", "01", "Signing");
        ASSERT_EQ(certificatesUnder01(), 2u);
        const std::string heldFp = GetCertificateFingerprint(c.held);

        const Run check = RunCli({"--check", "--store", "card", "--module", kModule, "--zip",
                                  Path("renewed.zip").string(), "--format", "json"});
        size_t listed = 0;
        const std::string asCertificate = "\"certificate\":{\"fingerprint\":\"" + heldFp + "\"";
        for (size_t at = check.out.find(asCertificate); at != std::string::npos;
             at = check.out.find(asCertificate, at + 1)) {
            ++listed;
        }
        EXPECT_EQ(listed, 1u) << check.out << check.err;

        const std::vector<std::string> card = {"--lang",     c.language,
                                               "--store",    "card",
                                               "--module",   kModule,
                                               "--pin-file", Path("pin.txt").string(),
                                               "--zip",      Path("renewed.zip").string()};
        std::vector<std::string> dryRun = card;
        dryRun.push_back("--dry-run");
        const Run proposed = RunCli(dryRun);
        ASSERT_EQ(proposed.exitCode, 0) << proposed.out << proposed.err;
        EXPECT_TRUE(Contains(proposed.out, c.words)) << proposed.out;
        ASSERT_EQ(certificatesUnder01(), 2u);

        std::vector<std::string> renewal = card;
        renewal.push_back("--yes");
        const Run renewed = RunCli(renewal);
        ASSERT_EQ(renewed.exitCode, 0) << renewed.out << renewed.err;
        EXPECT_EQ(certificatesUnder01(), 1u) << token.Pkcs11Tool({"--list-objects"});
        EXPECT_EQ(CertificateOnToken("01"), newFp);

        // Nothing is left to do for the ID afterwards.
        const Run again = RunCli(dryRun);
        EXPECT_FALSE(Contains(again.out, c.words)) << again.out;
        EXPECT_EQ(certificatesUnder01(), 1u);
    }
}

// A task the card refuses: the failure line names the certificate, the token and the
// module's answer, in the user's language with the token layer's own words kept after it;
// the JSON outcome says the same in English with a stable code. Run in this process, so that
// the fault-injecting module between the program and SoftHSM2 can be scripted.
struct CardFailureCase {
    std::string language;
    std::string failedTask;  // the task line's end
    std::string place;       // the failure line from the old fingerprint to the reason
    std::string sentence;    // the replaced row's reason, before the module's words
    std::string english;     // the English sentence: never in a Hungarian line
};

class CliCardFailureTest : public CliCardTest {
  protected:
    void RunFailure(const CardFailureCase& c) {
        FaultModuleHandle module;
        ASSERT_TRUE(module->ForwardTo(kModule));
        module->FailCall("C_CreateObject", CKR_DEVICE_MEMORY);
        struct NoTerminal final : Terminal {
            bool IsInteractive() const override { return false; }
            std::optional<std::string> ReadLine(const std::string&, bool) override {
                return std::nullopt;
            }
        } terminal;
        std::ostringstream out;
        std::ostringstream err;
        setenv("CERTREFRESH_NSSDB", database.directory().c_str(), 1);

        const int status = ::RunCli({"--lang", c.language, "--store", "card", "--module",
                                     module.path(), "--pin-file", Path("pin.txt").string(), "--zip",
                                     Path("renewed.zip").string(), "--yes", "--format", "json"},
                                    terminal, out, err);

        unsetenv("CERTREFRESH_NSSDB");
        module->FinalizeForwarded();
        EXPECT_EQ(status, 3) << out.str() << err.str();
        const std::string errors = err.str();
        EXPECT_TRUE(Contains(errors, c.failedTask)) << errors;
        const std::string prefix = " (" + GetCertificateFingerprint(oldSigning.get()) + c.place;
        const size_t line = errors.find(prefix);
        ASSERT_NE(line, std::string::npos) << errors;
        const std::string reason =
            errors.substr(line + prefix.size(), errors.find('\n', line) - line - prefix.size());
        EXPECT_EQ(reason.rfind(c.sentence, 0), 0u) << reason;
        EXPECT_TRUE(Contains(reason, "Error code: 00000031")) << reason;  // the module's words
        EXPECT_FALSE(Contains(errors, c.english)) << errors;
        rapidjson::Document document;
        document.Parse(out.str().c_str());
        ASSERT_FALSE(document.HasParseError()) << out.str();
        // The issuing CA's certificate has no renewal: its row is skipped.
        std::vector<const rapidjson::Value*> failed;
        for (const rapidjson::Value& row : document["rows"].GetArray()) {
            if (std::string(row["result"].GetString()) == "skipped") continue;
            failed.push_back(&row);
            EXPECT_STREQ(row["result"].GetString(), "failed");
            EXPECT_STREQ(row["destination"].GetString(), "CertRefresh Card");
            EXPECT_TRUE(Contains(row["reason"].GetString(), "Error code: 00000031"));
        }
        ASSERT_EQ(failed.size(), 2u) << out.str();
        EXPECT_STREQ((*failed[0])["kind"].GetString(), "card-certificate");
        EXPECT_STREQ((*failed[0])["label"].GetString(), "Signing");
        EXPECT_STREQ((*failed[0])["identifier"].GetString(), "01");
        EXPECT_EQ(std::string((*failed[0])["reason"].GetString())
                      .rfind("not replaced, the token did not take the new certificate; the old "
                             "certificate stays: ",
                             0),
                  0u);
        EXPECT_STREQ((*failed[0])["reasonCode"].GetString(), "card-new-not-taken");
        EXPECT_STREQ((*failed[1])["kind"].GetString(), "card-key");
        EXPECT_STREQ((*failed[1])["reasonCode"].GetString(), "card-token-error");
    }
};

TEST_F(CliCardFailureTest, FailedTaskNamesTheTokenAndTheReason) {
    RunFailure({"en", "  [failed]  Install new certificate: Signing\n",
                ") in the token \"CertRefresh Card\": ",
                "not replaced, the token did not take the new certificate; the old certificate "
                "stays: ",
                "nem fogadta el"});
}

TEST_F(CliCardFailureTest, FailedTaskReasonIsHungarianUnderLangHu) {
    RunFailure({"hu",
                "\xC3\x9Aj tan\xC3\xBAs\xC3\xADtv\xC3\xA1ny telep\xC3\xADt\xC3\xA9se: Signing\n",
                "), hely: a(z) \xE2\x80\x9E"
                "CertRefresh Card\xE2\x80\x9D token, ok: ",
                "nincs lecser\xC3\xA9lve, a token nem fogadta el az \xC3\xBAj "
                "tan\xC3\xBAs\xC3\xADtv\xC3\xA1nyt; a r\xC3\xA9gi tan\xC3\xBAs\xC3\xADtv\xC3\xA1ny "
                "megmarad: ",
                "did not take"});
}

// In Hungarian the task states are Hungarian words too.
TEST_F(CliCardTest, HungarianTaskStates) {
    const Run run = RunCli({"--lang", "hu", "--store", "card", "--module", kModule, "--pin-file",
                            Path("pin.txt").string(), "--yes"});

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out,
                         "  [k\xC3\xA9sz]       R\xC3\xA9gi tan\xC3\xBAs\xC3\xADtv\xC3\xA1ny "
                         "t\xC3\xB6rl\xC3\xA9se: Signing\n"))
        << run.out;
    EXPECT_FALSE(Contains(run.out, "[done]")) << run.out;
    EXPECT_TRUE(Contains(run.out,
                         "a(z) \xE2\x80\x9E"
                         "CertRefresh Card\xE2\x80\x9D token"))
        << run.out;
}

// The audit trail of a card renewal: the run's start, each change with both fingerprints,
// the subject and the token, and the counts at the end.
TEST_F(CliCardTest, RenewalLeavesAnAuditTrail) {
    const Run run =
        RunCli({"--store", "card", "--module", kModule, "--pin-file", Path("pin.txt").string(),
                "--zip", Path("renewed.zip").string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    const std::vector<std::string> information = EventTexts("information");
    const auto has = [&](const std::string& text) {
        return std::find(information.begin(), information.end(), text) != information.end();
    };
    EXPECT_TRUE(
        has("Renewal run started: front end certrefresh-cli, smart card, renewed "
            "certificates from a ZIP file"));
    EXPECT_TRUE(has("Renewed certificates from the ZIP file " + Path("renewed.zip").string()));
    EXPECT_TRUE(has("Certificate renewed: old " + GetCertificateFingerprint(oldSigning.get()) +
                    ", new " + GetCertificateFingerprint(newSigning.get()) +
                    ", subject \"Card User\", in the token \"CertRefresh Card\""));
    EXPECT_TRUE(has("Certificate renewed: old none, new " +
                    GetCertificateFingerprint(newEncryption.get()) +
                    ", subject \"Card User\", in the token \"CertRefresh Card\""));
    // The issuing CA's certificate on the card is no row of its own: nothing is skipped.
    EXPECT_EQ(information.back(), "Renewal run ended: 2 renewed, 0 failed, 0 skipped");
    // The events the card branch always wrote are still there.
    EXPECT_TRUE(has(std::string("PKCS#11 module path: ") + kModule));
    EXPECT_TRUE(has("Token requires login: yes"));
}
