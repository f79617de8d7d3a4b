// certrefresh-cli --every-store --all with two tokens of one module: every token is renewed
// in the same run, each logged in with its own PIN from the PIN file.
#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "token/SoftHsmToken.h"

using namespace TestSupport;

namespace {

constexpr const char* kModule = SoftHsmToken::kModulePath;

// Two SoftHSM2 tokens, each with a key pair under ID 01 whose certificate expires soon and
// the issuing CA's certificate; the repository holds both renewals.
class CliEveryTokenTest : public CliTest {
  protected:
    struct Card {
        Card(SoftHsmToken& token, EVP_PKEY* key, const TestAuthority& authority,
             const std::string& holder)
            : token(token),
              oldCertificate(IssueUserCertificate(authority, key, holder, 300, 10)),
              newCertificate(IssueUserCertificate(authority, key, holder, 1, 700)) {
            WritePrivateKeyDerFile(token.File("key.der"), key);
            WritePublicKeyDerFile(token.File("pub.der"), key);
            token.WriteObject(token.File("key.der"), "privkey", "01", "Signing");
            token.WriteObject(token.File("pub.der"), "pubkey", "01", "Signing");
            WriteDerFile(token.File("old.der"), oldCertificate.get());
            token.WriteObject(token.File("old.der"), "cert", "01", "Signing");
            WriteDerFile(token.File("ca.der"), authority.certificate.get());
            token.WriteObject(token.File("ca.der"), "cert", "a0", "Issuing CA");
        }

        // The fingerprint of the certificate under ID 01.
        std::string Certificate() const {
            const std::string file = token.File("read.der");
            token.Pkcs11Tool(
                {"--read-object", "--type", "cert", "--id", "01", "--output-file", file});
            const std::string bytes = ReadFileText(file);
            return GetCertificateFingerprint(
                FromDer(std::vector<unsigned char>(bytes.begin(), bytes.end())).get());
        }
        bool Renewed() const {
            return Certificate() == GetCertificateFingerprint(newCertificate.get());
        }

        SoftHsmToken& token;
        X509Ptr oldCertificate;
        X509Ptr newCertificate;
    };

    // Both tokens afresh, and a repository that holds their renewals.
    struct Tokens {
        Tokens()
            : alice("Alice Card", "111111"),
              bob(alice, "Bob Card", "222222"),
              aliceCard(alice, GetTestKey(KeyType::Rsa2048, 97), AcceptedAuthority(), "Alice"),
              bobCard(bob, GetTestKey(KeyType::EcP256, 98), AcceptedAuthority(), "Bob") {}
        SoftHsmToken alice;
        SoftHsmToken bob;
        Card aliceCard;
        Card bobCard;
    };
};

}  // namespace

// Each token takes the PIN file's line that names it (by label or by URI), else the first
// line; a wrong PIN on one token is told with its name and leaves the other renewed, and
// the run ends as failed.
TEST_F(CliEveryTokenTest, EveryTokenIsRenewedWithItsOwnPin) {
    struct Case {
        const char* name;
        std::string pins;
        bool aliceRenewed;
        bool bobRenewed;
        int exitCode;
    };
    const Case cases[] = {
        {"a line per token", "000000\nAlice Card\t111111\npkcs11:token=Bob%20Card\t222222\n", true,
         true, 0},
        {"the first line for the other", "222222\nAlice Card\t111111\n", true, true, 0},
        {"a wrong PIN for one", "111111\npkcs11:token=Bob%20Card\t999999\n", true, false, 3},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tokens tokens;
        const Card& a = tokens.aliceCard;
        const Card& b = tokens.bobCard;
        const std::string renewed = "renewed-" + std::to_string(++round);
        WriteCertificateFolder(Path(renewed), {a.newCertificate.get(), b.newCertificate.get()});
        StartRepository(Path(renewed));
        WriteFile(Path("pins.txt"), c.pins);

        const Run run = RunCli({"--every-store", "--all", "--module", kModule, "--pin-file",
                                Path("pins.txt").string(), "--yes"});

        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_EQ(a.Renewed(), c.aliceRenewed) << run.out << run.err;
        EXPECT_EQ(b.Renewed(), c.bobRenewed) << run.out << run.err;
        if (!c.bobRenewed) {
            EXPECT_TRUE(Contains(run.err, "Bob Card")) << run.err;
            EXPECT_TRUE(Contains(run.err, "Wrong PIN!")) << run.err;
        }
    }
}
