#include <openssl/x509.h>
#include <rapidjson/document.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "token/SoftHsmToken.h"

using namespace TestSupport;

namespace {

constexpr const char* kModule = SoftHsmToken::kModulePath;

// A proposal as both documents can tell it: the old certificate (empty for a card key
// without one) and the renewed certificate that would take its place.
using Pair = std::pair<std::string, std::string>;

std::string FingerprintMember(const rapidjson::Value& row, const char* member) {
    if (!row.HasMember(member) || !row[member].IsObject()) return "";
    return row[member]["fingerprint"].GetString();
}

// The pairs of a document's rows that `pick` takes (their old and renewed certificates).
template <typename Pick>
std::set<Pair> PairsOf(const std::string& json, const Pick& pick) {
    rapidjson::Document document;
    document.Parse(json.c_str());
    std::set<Pair> pairs;
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("rows")) {
        ADD_FAILURE() << "not a document with rows: " << json;
        return pairs;
    }
    for (const rapidjson::Value& row : document["rows"].GetArray()) {
        if (std::optional<Pair> pair = pick(row)) pairs.insert(std::move(*pair));
    }
    return pairs;
}

// The dry run's proposals that install a renewed certificate.
std::set<Pair> ProposedPairs(const std::string& json) {
    return PairsOf(json, [](const rapidjson::Value& row) -> std::optional<Pair> {
        const std::string renewal = FingerprintMember(row, "new");
        const std::string operation = row["operation"].GetString();
        if (renewal.empty() || operation.find("install") == std::string::npos) return {};
        return Pair{FingerprintMember(row, "old"), renewal};
    });
}

// The check's rows whose renewal waits.
std::set<Pair> WaitingPairs(const std::string& json) {
    return PairsOf(json, [](const rapidjson::Value& row) -> std::optional<Pair> {
        if (std::string(row["state"].GetString()) != "renewal-waiting") return {};
        return Pair{FingerprintMember(row, "certificate"), FingerprintMember(row, "renewal")};
    });
}

std::string Fingerprint(const X509Ptr& certificate) {
    return GetCertificateFingerprint(certificate.get());
}

// One store of each kind, each holding a certificate whose renewal by an accepted CA waits,
// and keys whose only certificate in the repository comes from a foreign CA:
// - a PFX file with a renewal waiting, and one whose only renewal a foreign CA issued;
// - an NSS database with one of each, and a certificate without any renewal;
// - a SoftHSM2 token with a certificate whose renewal waits, a key without certificate whose
//   certificate waits, and a key without certificate whose only certificate is foreign.
class CheckAgreesWithRenewalTest : public CliTest {
  protected:
    CheckAgreesWithRenewalTest()
        : authority(AcceptedAuthority()),
          foreign(OtherAuthority()),
          database(Path("nssdb")),
          token("Agreeing Card", "123456", "12345678") {
        std::vector<X509*> repository;
        const auto renewal = [&](EVP_PKEY* key, const std::string& name, bool accepted,
                                 std::optional<unsigned> usage = std::nullopt) {
            renewals.push_back(
                IssueUserCertificate(accepted ? authority : foreign, key, name, 1, 700, usage));
            repository.push_back(renewals.back().get());
            return Fingerprint(renewals.back());
        };

        EVP_PKEY* pfxWaitingKey = GetTestKey(KeyType::EcP256, 180);
        EVP_PKEY* pfxForeignKey = GetTestKey(KeyType::EcP256, 181);
        const X509Ptr pfxWaiting =
            IssueUserCertificate(authority, pfxWaitingKey, "Pfx Waiting", 300, 20);
        const X509Ptr pfxForeign =
            IssueUserCertificate(authority, pfxForeignKey, "Pfx Foreign", 300, 20);
        WritePkcs12WithOpenssl(Path("waiting.p12"), pfxWaitingKey, pfxWaiting.get(), "");
        WritePkcs12WithOpenssl(Path("foreign.p12"), pfxForeignKey, pfxForeign.get(), "");
        pfxWaitingPairs = {{Fingerprint(pfxWaiting), renewal(pfxWaitingKey, "Pfx Waiting", true)}};
        renewal(pfxForeignKey, "Pfx Foreign", false);

        EVP_PKEY* storeWaitingKey = GetTestKey(KeyType::EcP256, 182);
        EVP_PKEY* storeForeignKey = GetTestKey(KeyType::EcP256, 183);
        EVP_PKEY* storeAloneKey = GetTestKey(KeyType::EcP256, 184);
        const X509Ptr storeWaiting =
            IssueUserCertificate(authority, storeWaitingKey, "Store Waiting", 300, 20);
        const X509Ptr storeForeign =
            IssueUserCertificate(authority, storeForeignKey, "Store Foreign", 300, 20);
        const X509Ptr storeAlone =
            IssueUserCertificate(authority, storeAloneKey, "Store Alone", 300, 20);
        database.ImportWithKey("waiting", storeWaitingKey, storeWaiting.get());
        database.ImportWithKey("foreign", storeForeignKey, storeForeign.get());
        database.ImportWithKey("alone", storeAloneKey, storeAlone.get());
        storePairs = {{Fingerprint(storeWaiting), renewal(storeWaitingKey, "Store Waiting", true)}};
        renewal(storeForeignKey, "Store Foreign", false);

        EVP_PKEY* cardKey = GetTestKey(KeyType::EcP256, 185);
        EVP_PKEY* newcomerKey = GetTestKey(KeyType::EcP256, 186);
        EVP_PKEY* strangerKey = GetTestKey(KeyType::EcP256, 187);
        const X509Ptr cardOld = IssueUserCertificate(authority, cardKey, "Card Waiting", 300, 15,
                                                     KeyUsage::kDigitalSignature);
        WriteKeyPair(cardKey, "01", "Signing");
        WriteDerFile(token.File("01.der"), cardOld.get());
        token.WriteObject(token.File("01.der"), "cert", "01", "Signing");
        WriteKeyPair(newcomerKey, "02", "Newcomer");
        WriteKeyPair(strangerKey, "03", "Stranger");
        // The issuing CA's certificate, as cards carry it: a key without a certificate takes
        // one only from an issuing CA at hand to check its signature.
        WriteDerFile(token.File("ca.der"), authority.certificate.get());
        token.WriteObject(token.File("ca.der"), "cert", "a0", "Issuing CA");
        cardPairs = {
            {Fingerprint(cardOld),
             renewal(cardKey, "Card Waiting", true, KeyUsage::kDigitalSignature)},
            {"", renewal(newcomerKey, "Card Newcomer", true, KeyUsage::kDigitalSignature)}};
        renewal(strangerKey, "Card Stranger", false, KeyUsage::kDigitalSignature);

        WriteCertificateFolder(Path("renewed"), repository);
        StartRepository(Path("renewed"));
        WriteFile(Path("pin.txt"), std::string("123456\n"));
    }

    void WriteKeyPair(EVP_PKEY* key, const std::string& id, const std::string& label) {
        WritePrivateKeyDerFile(token.File(id + ".key.der"), key);
        WritePublicKeyDerFile(token.File(id + ".pub.der"), key);
        token.WriteObject(token.File(id + ".key.der"), "privkey", id, label);
        token.WriteObject(token.File(id + ".pub.der"), "pubkey", id, label);
    }

    TestAuthority authority;
    TestAuthority foreign;
    CertutilDatabase database;
    SoftHsmToken token;
    std::vector<X509Ptr> renewals;
    std::set<Pair> pfxWaitingPairs, storePairs, cardPairs;
};

}  // namespace

// The check is the renewal's own read, lookup and pairing: for every kind of store its
// waiting renewals are exactly the dry run's proposals, a foreign CA's certificate for a
// store's certificate refused by both.
TEST_F(CheckAgreesWithRenewalTest, CheckRowsAreTheDryRunsProposals) {
    const std::string nssdb = database.directory().string();
    const std::string pin = Path("pin.txt").string();
    struct Case {
        std::string name;
        std::vector<std::string> dryRun;
        std::vector<std::string> check;
        std::set<Pair> expected;
    };
    const std::vector<Case> cases = {
        {"PFX file with a renewal",
         {"--pfx", Path("waiting.p12").string()},
         {"--pfx", Path("waiting.p12").string()},
         pfxWaitingPairs},
        {"PFX file whose renewal a foreign CA issued",
         {"--pfx", Path("foreign.p12").string()},
         {"--pfx", Path("foreign.p12").string()},
         {}},
        {"NSS database", {"--store", "personal", "--nssdb", nssdb}, {"--nssdb", nssdb}, storePairs},
        {"card with key rows",
         {"--store", "card", "--module", kModule, "--pin-file", pin},
         {"--store", "card", "--module", kModule},
         cardPairs},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> dryRun = test.dryRun;
        dryRun.insert(dryRun.end(), {"--dry-run", "--format", "json"});
        std::vector<std::string> check = {"--check"};
        check.insert(check.end(), test.check.begin(), test.check.end());
        check.insert(check.end(), {"--format", "json"});
        const Run proposed = RunCli(dryRun);
        const Run checked = RunCli(check);
        const std::set<Pair> proposals = ProposedPairs(proposed.out);
        // The same rows, whatever the renewal rule decides for a foreign CA.
        EXPECT_EQ(WaitingPairs(checked.out), proposals) << checked.err;
        for (const Pair& pair : test.expected) {
            EXPECT_EQ(proposals.count(pair), 1u) << pair.first << " -> " << pair.second;
        }
        EXPECT_EQ(proposals.empty(), test.expected.empty()) << proposed.err;
        EXPECT_EQ(checked.exitCode, test.expected.empty() ? 6 : 5) << checked.err;
    }
}

// --token picks the checked token by label or URI, as it picks the renewed one; a name that
// fits no token is a usage error that lists the tokens as URIs.
TEST_F(CheckAgreesWithRenewalTest, TokenNamesTheCheckedToken) {
    RunProcess({"softhsm2-util", "--init-token", "--free", "--label", "Second Card", "--pin",
                "654321", "--so-pin", "87654321"});
    EVP_PKEY* secondKey = GetTestKey(KeyType::EcP256, 188);
    const X509Ptr second = IssueUserCertificate(authority, secondKey, "Second Holder", 300, 200,
                                                KeyUsage::kDigitalSignature);
    WriteDerFile(token.File("second.der"), second.get());
    RunProcess({"pkcs11-tool", "--module", kModule, "--token-label", "Second Card", "--login",
                "--pin", "654321", "--write-object", token.File("second.der"), "--type", "cert",
                "--id", "01", "--label", "Second"});

    const auto certificates = [](const std::string& json) {
        rapidjson::Document document;
        document.Parse(json.c_str());
        std::set<std::string> seen;
        if (document.HasParseError() || !document.HasMember("rows")) return seen;
        for (const rapidjson::Value& row : document["rows"].GetArray()) {
            seen.insert(std::string(row["store"].GetString()) + " " +
                        FingerprintMember(row, "certificate"));
        }
        return seen;
    };
    const std::vector<std::string> check = {"--check", "--store",  "card", "--module",
                                            kModule,   "--format", "json"};

    const Run both = RunCli(check);
    const std::set<std::string> all = certificates(both.out);
    EXPECT_EQ(all.count("Second Card " + Fingerprint(second)), 1u) << both.out;
    EXPECT_EQ(all.count("Agreeing Card "), 1u) << both.out;  // the key whose certificate waits
    EXPECT_EQ(both.exitCode, 5) << both.err;

    std::vector<std::string> byLabel = check;
    byLabel.insert(byLabel.end(), {"--token", "Second Card"});
    const Run named = RunCli(byLabel);
    EXPECT_EQ(certificates(named.out), std::set<std::string>{"Second Card " + Fingerprint(second)})
        << named.out;
    EXPECT_EQ(named.exitCode, 0) << named.err;

    std::vector<std::string> byUri = check;
    byUri.insert(byUri.end(), {"--token", "pkcs11:token=Second%20Card"});
    EXPECT_EQ(certificates(RunCli(byUri).out),
              std::set<std::string>{"Second Card " + Fingerprint(second)});

    std::vector<std::string> nobody = check;
    nobody.insert(nobody.end(), {"--token", "pkcs11:token=Nobody"});
    const Run none = RunCli(nobody);
    EXPECT_EQ(none.exitCode, 2) << none.out;
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(Contains(none.err, "--token pkcs11:token=Nobody matches no token")) << none.err;
    EXPECT_TRUE(Contains(none.err, "  pkcs11:token=Second%20Card;manufacturer=SoftHSM%20project;"))
        << none.err;

    std::vector<std::string> bothNamed = check;
    bothNamed.insert(bothNamed.end(), {"--token", "pkcs11:manufacturer=SoftHSM%20project"});
    const Run several = RunCli(bothNamed);
    EXPECT_EQ(several.exitCode, 2) << several.out;
    EXPECT_TRUE(Contains(several.err, "matches several tokens")) << several.err;
}
