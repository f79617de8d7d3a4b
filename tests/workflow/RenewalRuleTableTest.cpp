// Which renewed certificates are genuine: one table of issuers and certificates at hand, run
// through a renewal (--dry-run) and through the check of the same PKCS#12 file and ZIP; and
// the same rule for a key on a card that has no certificate yet.

#include <openssl/pkcs12.h>
#include <rapidjson/document.h>

#include <functional>
#include <string>
#include <vector>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "certs/OpenSslPtr.h"
#include "token/SoftHsmToken.h"

using namespace TestSupport;

namespace {

const char* const kIssuingName = "Ardenta Issuing CA 03";
const char* const kOtherAcceptedName = "Ardenta Issuing CA 07";

X509Ptr IssueCa(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    return MakeCaCertificate(name, key, issuer, issuerKey);
}

// The authority's certificates: a root, its issuing CA before and after a re-key under the
// same name, another accepted issuing CA, that CA cross-signed under a second root, and the
// certificates of people who are not the authority.
struct Pki {
    EVP_PKEY* rootKey = GetTestKey(KeyType::EcP256, 160);
    EVP_PKEY* oldCaKey = GetTestKey(KeyType::EcP256, 161);
    EVP_PKEY* newCaKey = GetTestKey(KeyType::EcP256, 162);
    EVP_PKEY* otherCaKey = GetTestKey(KeyType::EcP256, 163);
    EVP_PKEY* secondRootKey = GetTestKey(KeyType::EcP256, 164);
    EVP_PKEY* strangerKey = GetTestKey(KeyType::EcP256, 165);
    EVP_PKEY* userKey = GetTestKey(KeyType::EcP256, 166);

    X509Ptr root = IssueCa("Ardenta Root CA", rootKey, nullptr, nullptr);
    X509Ptr oldCa = IssueCa(kIssuingName, oldCaKey, root.get(), rootKey);
    X509Ptr newCa = IssueCa(kIssuingName, newCaKey, root.get(), rootKey);
    X509Ptr otherCa = IssueCa(kOtherAcceptedName, otherCaKey, root.get(), rootKey);
    X509Ptr secondRoot = IssueCa("Ardenta Second Root", secondRootKey, nullptr, nullptr);
    X509Ptr secondRootCrossSigned =
        IssueCa("Ardenta Second Root", secondRootKey, root.get(), rootKey);
    X509Ptr otherCaUnderSecondRoot =
        IssueCa(kOtherAcceptedName, otherCaKey, secondRoot.get(), secondRootKey);
    // A CA certificate with an accepted name that someone made for themselves.
    X509Ptr selfMadeCa = IssueCa(kOtherAcceptedName, strangerKey, nullptr, nullptr);
    X509Ptr foreignCa = IssueCa("Nobody CA", strangerKey, nullptr, nullptr);

    X509Ptr old = Issue(oldCa.get(), oldCaKey, 10);

    // A user certificate for the user's key, naming `issuer` (its name and key identifier)
    // and signed with `signer`.
    X509Ptr Issue(X509* issuer, EVP_PKEY* signer, int notAfterDays) const {
        CertOptions options;
        options.key = userKey;
        options.subject = CommonNames({"Rule User"});
        options.issuerCertificate = issuer;
        options.issuerKey = signer;
        options.notBefore = TimeSpec::DaysFromNow(-300);
        options.notAfter = TimeSpec::DaysFromNow(notAfterDays);
        options.basicConstraintsCa = false;
        options.subjectKeyIdentifier = true;
        options.authorityKeyIdentifier = true;
        return MakeCertificate(options);
    }
};

struct RuleCase {
    const char* name;
    // The CA certificates the PKCS#12 file carries besides the user's certificate.
    std::function<std::vector<X509*>(const Pki&)> inTheFile;
    // The renewed certificate, and what else the ZIP carries.
    std::function<X509Ptr(const Pki&)> renewal;
    std::function<std::vector<X509*>(const Pki&)> inTheZip;
    bool accepted;
};

std::vector<X509*> None(const Pki&) {
    return {};
}
std::vector<X509*> OldChain(const Pki& p) {
    return {p.oldCa.get(), p.root.get()};
}

const RuleCase kCases[] = {
    // A re-key whose new CA certificate is nowhere at hand cannot be told from a forgery
    // under the same name, while the old certificate verifies: refused.
    {"ReKeyWithTheOldCaInTheFile", OldChain,
     [](const Pki& p) { return p.Issue(p.newCa.get(), p.newCaKey, 700); }, None, false},
    // A re-key whose new CA certificate comes with the ZIP and chains to the file's root.
    {"ReKeyWithTheNewCaInTheZip", OldChain,
     [](const Pki& p) { return p.Issue(p.newCa.get(), p.newCaKey, 700); },
     [](const Pki& p) { return std::vector<X509*>{p.newCa.get()}; }, true},
    {"ReKeyWithBothCasInTheFile",
     [](const Pki& p) {
         return std::vector<X509*>{p.oldCa.get(), p.newCa.get(), p.root.get()};
     },
     [](const Pki& p) { return p.Issue(p.newCa.get(), p.newCaKey, 700); }, None, true},
    // No CA certificate at hand at all: the old issuer's name is all there is to go by.
    {"SameIssuerWithoutAnyCaAtHand", None,
     [](const Pki& p) { return p.Issue(p.oldCa.get(), p.oldCaKey, 700); }, None, true},
    {"MoveToAnotherAcceptedCaThatComesWithTheZip", OldChain,
     [](const Pki& p) { return p.Issue(p.otherCa.get(), p.otherCaKey, 700); },
     [](const Pki& p) { return std::vector<X509*>{p.otherCa.get()}; }, true},
    {"MoveToACrossSignedCa", OldChain,
     [](const Pki& p) { return p.Issue(p.otherCaUnderSecondRoot.get(), p.otherCaKey, 700); },
     [](const Pki& p) {
         return std::vector<X509*>{p.otherCaUnderSecondRoot.get(), p.secondRootCrossSigned.get()};
     },
     true},
    {"AnotherAcceptedCaNotAtHand", OldChain,
     [](const Pki& p) { return p.Issue(p.otherCa.get(), p.otherCaKey, 700); }, None, false},
    // Copies the issuing CA's name and key identifier, signed by another key.
    {"ForgeryCopyingNameAndKeyIdentifier", OldChain,
     [](const Pki& p) { return p.Issue(p.oldCa.get(), p.strangerKey, 700); }, None, false},
    {"ZipBringsItsOwnCa", OldChain,
     [](const Pki& p) { return p.Issue(p.selfMadeCa.get(), p.strangerKey, 700); },
     [](const Pki& p) { return std::vector<X509*>{p.selfMadeCa.get()}; }, false},
    {"ForeignIssuer", OldChain,
     [](const Pki& p) { return p.Issue(p.foreignCa.get(), p.strangerKey, 700); },
     [](const Pki& p) { return std::vector<X509*>{p.foreignCa.get()}; }, false},
};

// A key on the card without a certificate: what the ZIP brings for it, and whether the
// renewal proposes it. The card holds the root and the old issuing CA's certificate.
struct CardKeyCase {
    const char* name;
    std::function<X509Ptr(const Pki&)> certificate;
    std::function<std::vector<X509*>(const Pki&)> inTheZip;
    bool accepted;
};

const CardKeyCase kCardKeyCases[] = {
    {"IssuingCaOnTheCard", [](const Pki& p) { return p.Issue(p.oldCa.get(), p.oldCaKey, 700); },
     None, true},
    {"AnotherAcceptedCaThatComesWithTheZip",
     [](const Pki& p) { return p.Issue(p.otherCa.get(), p.otherCaKey, 700); },
     [](const Pki& p) { return std::vector<X509*>{p.otherCa.get()}; }, true},
    // An accepted name is not enough without its CA's certificate: nothing to check with.
    {"AcceptedCaNotAtHand",
     [](const Pki& p) { return p.Issue(p.otherCa.get(), p.otherCaKey, 700); }, None, false},
    {"ForeignCaThatComesWithTheZip",
     [](const Pki& p) { return p.Issue(p.foreignCa.get(), p.strangerKey, 700); },
     [](const Pki& p) { return std::vector<X509*>{p.foreignCa.get()}; }, false},
    {"ForgeryOfTheIssuingCa",
     [](const Pki& p) { return p.Issue(p.oldCa.get(), p.strangerKey, 700); }, None, false},
};

// The fingerprint of the first row's proposed new certificate in a JSON document; empty
// when there is none.
std::string ProposedNew(const std::string& json) {
    rapidjson::Document document;
    document.Parse(json.c_str());
    if (document.HasParseError() || !document.HasMember("rows")) return {};
    for (const rapidjson::Value& row : document["rows"].GetArray()) {
        if (row.HasMember("new") && row["new"].IsObject())
            return row["new"]["fingerprint"].GetString();
    }
    return {};
}

class RenewalRuleTableTest : public CliTest {};

}  // namespace

TEST_F(RenewalRuleTableTest, RenewalAndCheckAcceptTheSameIssuers) {
    const Pki pki;
    for (const RuleCase& rule : kCases) {
        SCOPED_TRACE(rule.name);
        const std::string base = rule.name;
        WritePkcs12WithChain(Path(base + ".p12"), pki.userKey, pki.old.get(), rule.inTheFile(pki));
        const X509Ptr renewal = rule.renewal(pki);
        std::vector<X509*> zip = rule.inTheZip(pki);
        zip.insert(zip.begin(), renewal.get());
        WriteCertificateZip(Path(base + ".zip"), zip);

        const Run dryRun = RunCli({"--pfx", Path(base + ".p12").string(), "--zip",
                                   Path(base + ".zip").string(), "--dry-run", "--format", "json"});
        EXPECT_EQ(dryRun.exitCode, rule.accepted ? 0 : 4) << dryRun.out << dryRun.err;
        EXPECT_EQ(ProposedNew(dryRun.out),
                  rule.accepted ? GetCertificateFingerprint(renewal.get()) : std::string())
            << dryRun.out << dryRun.err;

        const Run check = RunCli({"--check", "--pfx", Path(base + ".p12").string(), "--zip",
                                  Path(base + ".zip").string(), "--format", "json"});
        // Renewal waiting (5), or expiring within the warning days without one (6).
        EXPECT_EQ(check.exitCode, rule.accepted ? 5 : 6) << check.out << check.err;
    }
}

TEST_F(RenewalRuleTableTest, CardKeyWithoutCertificateTakesOnlyAGenuineOne) {
    const Pki pki;
    SoftHsmToken token("Rule Card", "123456", "12345678");
    WritePrivateKeyDerFile(token.File("key.der"), pki.userKey);
    WritePublicKeyDerFile(token.File("pub.der"), pki.userKey);
    token.WriteObject(token.File("key.der"), "privkey", "01", "Newcomer");
    token.WriteObject(token.File("pub.der"), "pubkey", "01", "Newcomer");
    WriteDerFile(token.File("root.der"), pki.root.get());
    token.WriteObject(token.File("root.der"), "cert", "a0", "Root");
    WriteDerFile(token.File("ca.der"), pki.oldCa.get());
    token.WriteObject(token.File("ca.der"), "cert", "a1", "Issuing CA");
    WriteFile(Path("pin.txt"), std::string("123456\n"));

    for (const CardKeyCase& rule : kCardKeyCases) {
        SCOPED_TRACE(rule.name);
        const std::string zipFile = Path(std::string(rule.name) + ".zip").string();
        const X509Ptr certificate = rule.certificate(pki);
        std::vector<X509*> zip = rule.inTheZip(pki);
        zip.insert(zip.begin(), certificate.get());
        WriteCertificateZip(zipFile, zip);

        const Run dryRun =
            RunCli({"--store", "card", "--module", SoftHsmToken::kModulePath, "--pin-file",
                    Path("pin.txt").string(), "--zip", zipFile, "--dry-run", "--format", "json"});
        EXPECT_EQ(dryRun.exitCode, rule.accepted ? 0 : 4) << dryRun.out << dryRun.err;
        EXPECT_EQ(ProposedNew(dryRun.out),
                  rule.accepted ? GetCertificateFingerprint(certificate.get()) : std::string())
            << dryRun.out << dryRun.err;

        const Run check = RunCli({"--check", "--store", "card", "--module",
                                  SoftHsmToken::kModulePath, "--zip", zipFile, "--format", "json"});
        // A certificate waiting for the key (5), or nothing to tell (0).
        EXPECT_EQ(check.exitCode, rule.accepted ? 5 : 0) << check.out << check.err;
    }
}

// The CA certificates a card is issued with are not the user's: the dry run proposes, and
// the check counts, only the user's certificate, and the repository is not asked about the
// CAs' keys. They still stand as issuers at hand: a re-key of the issuing CA is accepted,
// and a forgery of the issuing CA on the card is refused because its certificate is there.
TEST_F(RenewalRuleTableTest, CardCaCertificatesAreIssuersNotCandidates) {
    const Pki pki;
    SoftHsmToken token("Rule Card", "123456", "12345678");
    WritePrivateKeyDerFile(token.File("key.der"), pki.userKey);
    token.WriteObject(token.File("key.der"), "privkey", "01", "Signing");
    WriteDerFile(token.File("old.der"), pki.old.get());
    token.WriteObject(token.File("old.der"), "cert", "01", "Signing");
    WriteDerFile(token.File("root.der"), pki.root.get());
    token.WriteObject(token.File("root.der"), "cert", "a0", "Root");
    WriteDerFile(token.File("ca.der"), pki.oldCa.get());
    token.WriteObject(token.File("ca.der"), "cert", "a1", "Issuing CA");
    WriteFile(Path("pin.txt"), std::string("123456\n"));
    const std::string old = GetCertificateFingerprint(pki.old.get());
    const auto rows = [](const std::string& json) {
        rapidjson::Document document;
        document.Parse(json.c_str());
        std::vector<std::string> fingerprints;
        if (document.HasParseError() || !document.HasMember("rows")) return fingerprints;
        for (const rapidjson::Value& row : document["rows"].GetArray()) {
            for (const char* member : {"old", "certificate"}) {
                if (row.HasMember(member) && row[member].IsObject()) {
                    fingerprints.push_back(row[member]["fingerprint"].GetString());
                }
            }
        }
        return fingerprints;
    };

    // A renewal from the repository, verified by the issuing CA's certificate on the card.
    const X509Ptr reKeyed = pki.Issue(pki.oldCa.get(), pki.oldCaKey, 700);
    WriteCertificateFolder(Path("renewed"), {reKeyed.get()});
    StartRepository(Path("renewed"));
    const Run dryRun =
        RunCli({"--store", "card", "--module", SoftHsmToken::kModulePath, "--pin-file",
                Path("pin.txt").string(), "--dry-run", "--format", "json"});
    EXPECT_EQ(dryRun.exitCode, 0) << dryRun.out << dryRun.err;
    EXPECT_EQ(rows(dryRun.out), std::vector<std::string>{old}) << dryRun.out;
    EXPECT_TRUE(Contains(dryRun.out, GetCertificateFingerprint(reKeyed.get()))) << dryRun.out;
    const Run check = RunCli(
        {"--check", "--store", "card", "--module", SoftHsmToken::kModulePath, "--format", "json"});
    EXPECT_EQ(check.exitCode, 5) << check.out << check.err;
    EXPECT_EQ(rows(check.out), std::vector<std::string>{old}) << check.out;
    const std::vector<RecordedRequest> requests = RepositoryRequests();
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& request : requests) {
        EXPECT_TRUE(Contains(request.body, GetKeyIdentifier(pki.old.get()))) << request.body;
        for (const X509Ptr* ca : {&pki.root, &pki.oldCa}) {
            EXPECT_FALSE(Contains(request.body, GetKeyIdentifier(ca->get()))) << request.body;
        }
    }

    // A forgery of the issuing CA: refused only because its certificate on the card is found.
    const X509Ptr forged = pki.Issue(pki.oldCa.get(), pki.strangerKey, 700);
    WriteCertificateZip(Path("forged.zip"), {forged.get()});
    const Run refused =
        RunCli({"--store", "card", "--module", SoftHsmToken::kModulePath, "--pin-file",
                Path("pin.txt").string(), "--zip", Path("forged.zip").string(), "--dry-run"});
    EXPECT_EQ(refused.exitCode, 4) << refused.out << refused.err;
    const Run checkRefused =
        RunCli({"--check", "--store", "card", "--module", SoftHsmToken::kModulePath, "--zip",
                Path("forged.zip").string(), "--format", "json"});
    EXPECT_EQ(checkRefused.exitCode, 6) << checkRefused.out << checkRefused.err;
}
