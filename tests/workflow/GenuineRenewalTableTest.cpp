// One table of authorities and certificates at hand, run through every way a store is
// looked at: a dry run of the store alone, a dry run over every store, and the check, for
// a PKCS#12 file, an NSS database, a SoftHSM2 token and a PEM certificate file. Each run must reach the same
// verdict: proposed, proposed without a verified path, or refused with the same reason.

#include <rapidjson/document.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "certs/RenewalRefusal.h"
#include "common/StringTable.h"
#include "support/RepoServer.h"
#include "support/TestPki.h"
#include "token/SoftHsmToken.h"

using namespace TestSupport;

namespace {

// Handed to --module for the token runs, with and without --every-store, so they load the module
// the test token is built on.
constexpr const char* kModule = SoftHsmToken::kModulePath;

// Who signs the renewal. The old certificate is issued by the issuing CA in every row, so any
// value but Issuing means that the issuer's certificate or key differs from the one that signed
// the old certificate.
enum class Signer { Issuing, Rekeyed, OtherIssuing, Forged, Foreign };

// Both pointers are borrowed from `pki`, which has to outlive them. Foreign leaves the switch and
// is answered by the last return, so the function returns a pair on every path.
std::pair<X509*, EVP_PKEY*> SignerOf(const TestPki& pki, Signer signer) {
    switch (signer) {
        case Signer::Issuing:
            return {pki.issuing.get(), pki.issuingKey};
        case Signer::Rekeyed:
            return {pki.rekeyed.get(), pki.rekeyedKey};
        case Signer::OtherIssuing:
            return {pki.otherIssuing.get(), pki.otherIssuingKey};
        case Signer::Forged:
            return {pki.forged.get(), pki.forgedKey};
        case Signer::Foreign:
            break;
    }
    return {pki.foreignIssuing.get(), pki.foreignIssuingKey};
}

// Unchecked is a kind of proposal: a dry run still names the new certificate but sets
// `signatureUnchecked`, and the check reports the renewal as waiting, just as for Proposed.
// Refused means no new certificate in the row, together with a reason code.
enum class Verdict { Proposed, Unchecked, Refused };

// One row of the table. `store`, `system` and `zip` are bit masks, so `kRoot | kIssuing` puts two
// certificates in the store; the masks of the store and the ZIP are turned into certificates by
// `pki.Certificates`, while `system` is tested for kRoot alone.
struct GenuineCase {
    const char* name;
    Signer signer;
    unsigned store;     // CA certificates the store holds
    unsigned system;    // the system's anchors (kRoot only)
    unsigned zip;       // CA certificates that come in the ZIP with the renewal
    bool atItsAddress;  // the renewal names the local server's address for its issuer
    bool oldExpired;
    Verdict verdict;
    const char* reasonCode;  // refused rows
};

// Neighbouring rows differ in one thing, which is what decides. With the re-keyed CA in the ZIP
// and kIssuing in the store, a root among the system's anchors gives Proposed, and no root
// anywhere gives Refused with no-trusted-path. Likewise the forged CA is refused when the real CA
// is at hand, and becomes Unchecked when there is no CA to compare it with. Keep such pairs
// together when adding rows.
const GenuineCase kCases[] = {
    {"SameIssuingCa", Signer::Issuing, kRoot | kIssuing, kNone, kNone, false, false,
     Verdict::Proposed, ""},
    {"RekeyedCaInTheZip", Signer::Rekeyed, kRoot | kIssuing, kNone, kRekeyed, false, false,
     Verdict::Proposed, ""},
    {"RekeyedCaRootInTheSystem", Signer::Rekeyed, kIssuing, kRoot, kRekeyed, false, false,
     Verdict::Proposed, ""},
    {"RekeyedCaRootNotTrusted", Signer::Rekeyed, kIssuing, kNone, kRekeyed, false, false,
     Verdict::Refused, "no-trusted-path"},
    {"ForgedCaWithTheRealCaAtHand", Signer::Forged, kRoot | kIssuing, kNone, kForged, false, false,
     Verdict::Refused, "no-trusted-path"},
    {"ForgedCaWithoutAnyCaAtHand", Signer::Forged, kNone, kNone, kForged, false, false,
     Verdict::Unchecked, ""},
    {"ForeignCa", Signer::Foreign, kRoot | kIssuing, kNone, kForeign, false, false,
     Verdict::Refused, "foreign-issuer"},
    {"RekeyedCaOnlyAtItsAddress", Signer::Rekeyed, kRoot | kIssuing, kNone, kNone, true, false,
     Verdict::Proposed, ""},
    {"ExpiredOldCertificateIssuerAtHand", Signer::Issuing, kIssuing, kNone, kNone, false, true,
     Verdict::Proposed, ""},
};

enum class StoreKind { Pfx, Nss, Card, Pem };

// The name goes into the trace and into the folder of each case, so two kinds must not share one:
// their runs would then work in the same home. Card is answered by the last return.
const char* KindName(StoreKind kind) {
    switch (kind) {
        case StoreKind::Pfx:
            return "pfx";
        case StoreKind::Nss:
            return "nss";
        case StoreKind::Pem:
            return "pem";
        case StoreKind::Card:
            break;
    }
    return "card";
}

// What a document says of the row of the old certificate.
struct Seen {
    // Stays false when the output is no JSON object, has no rows, or has no row for the old
    // certificate. The tests look at it first, since the other fields are then just as empty as
    // those of a quiet row.
    bool found = false;
    // Filled from a dry run, as is `unchecked`; `state` and `waiting` are filled from the check.
    // `refused` and `reasonCode` come from both kinds of document.
    std::string proposed;  // the new certificate a dry run would install
    bool unchecked = false;
    bool refused = false;
    std::string reasonCode;
    std::string state;  // the check's
    std::string waiting;
};

// A member that is absent or not an object gives an empty string, which is how a refused row
// without a renewal compares equal to the expected empty fingerprint. An object that is there must
// have a string `fingerprint`, as rapidjson asserts on anything else.
std::string FingerprintOf(const rapidjson::Value& row, const char* member) {
    if (!row.HasMember(member) || !row[member].IsObject()) return {};
    return row[member]["fingerprint"].GetString();
}

// Reads both JSON forms into one Seen, so that the test can hold a dry run and a check against the
// same table row.
Seen SeenInDocument(const std::string& json, const std::string& oldFingerprint) {
    Seen seen;
    rapidjson::Document document;
    document.Parse(json.c_str());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("rows")) {
        return seen;
    }
    for (const rapidjson::Value& row : document["rows"].GetArray()) {
        // The two forms are told apart row by row: a row of the check has a `state`, a row of a
        // dry run has an `operation` instead. The old certificate is under `certificate` in the
        // first and under `old` in the second.
        const bool check = row.HasMember("state");
        if (FingerprintOf(row, check ? "certificate" : "old") != oldFingerprint) continue;
        seen.found = true;
        // The code may be missing or null in a row that is not refused; it then stays empty and
        // matches the "" of the table.
        if (row.HasMember("reasonCode") && row["reasonCode"].IsString()) {
            seen.reasonCode = row["reasonCode"].GetString();
        }
        if (check) {
            seen.state = row["state"].GetString();
            seen.waiting = FingerprintOf(row, "renewal");
            // The check has no flag of its own for a refusal, so it is derived from the state.
            seen.refused = seen.state == "renewal-refused";
        } else {
            // A search within the text, so an operation that names further steps beside the
            // install counts as well. Without an install `proposed` stays empty, even if the row
            // has a `new` certificate: a refused renewal may be named there, but it is not
            // proposed.
            if (std::string(row["operation"].GetString()).find("install") != std::string::npos) {
                seen.proposed = FingerprintOf(row, "new");
            }
            seen.unchecked = row["signatureUnchecked"].GetBool();
            seen.refused = row["refused"].GetBool();
        }
    }
    return seen;
}

class GenuineRenewalTableTest : public CliTest {
  protected:
    // The store of one case: its files under `home`, the runs' arguments, and a listing of
    // what it holds to compare after a refused renewal.
    struct Store {
        std::vector<std::string> alone;  // the store's own arguments
        std::vector<std::string> every;  // its arguments with --every-store
        std::vector<std::string> check;  // its arguments with --check
        // Called before and after a refused renewal is applied; equal strings mean that nothing
        // changed.
        std::function<std::string()> contents;
        // The token and the database are owned here because `contents` refers to them. They are on
        // the heap, so those references still hold after the Store is moved out of MakeStore, but
        // `contents` must not be called once the Store is gone.
        std::unique_ptr<SoftHsmToken> token;
        std::unique_ptr<CertutilDatabase> database;
    };

    // Builds the same holdings in the form of the given kind: the old certificate with its key,
    // then the CA certificates. Beside the store it prepares three argument lists, to which the
    // caller adds the ZIP and the output options. `key`, `old` and `cas` are borrowed for the
    // length of the call.
    Store MakeStore(StoreKind kind, const std::filesystem::path& home, EVP_PKEY* key, X509* old,
                    const std::vector<X509*>& cas) {
        Store store;
        std::filesystem::create_directories(home);
        switch (kind) {
            case StoreKind::Pfx: {
                const std::string file = (home / "user.p12").string();
                WritePkcs12WithChain(file, key, old, cas);
                store.alone = {"--pfx", file};
                store.every = {"--every-store", "--pfx", file};
                store.check = {"--check", "--pfx", file};
                // File names are part of the listing, so a file left beside the store by a refused
                // run shows up as a difference even when user.p12 itself is unchanged. `home` is
                // captured by value since the lambda outlives this call.
                store.contents = [home] {
                    std::string names;
                    for (const auto& entry : std::filesystem::directory_iterator(home)) {
                        names += entry.path().filename().string() + "\n";
                    }
                    return names + ReadFileText(home / "user.p12");
                };
                break;
            }
            case StoreKind::Nss: {
                // The default place of the shared NSS database below HOME, which the test points
                // at `home` before each case.
                const std::filesystem::path folder = home / ".pki" / "nssdb";
                store.database = std::make_unique<CertutilDatabase>(folder);
                store.database->ImportWithKey("user", key, old);
                int index = 0;
                // Numbered nicknames, ca0, ca1 and so on, keep the CA certificates apart in the
                // database.
                for (X509* ca : cas)
                    store.database->ImportCertificate("ca" + std::to_string(index++), ca);
                store.alone = {"--store", "personal", "--nssdb", folder.string()};
                // No path is given here: the run has to find the database through HOME by itself,
                // unlike the other two lists, which name it.
                store.every = {"--every-store"};
                store.check = {"--check", "--nssdb", folder.string()};
                CertutilDatabase* database = store.database.get();
                store.contents = [database] { return database->Certutil({"-L"}); };
                break;
            }
            case StoreKind::Pem: {
                // The certificate followed by the store's CA certificates as its chain.
                const std::string file = (home / "user.pem").string();
                std::string text = ToPem(old);
                for (X509* ca : cas) text += ToPem(ca);
                WriteFile(file, text);
                store.alone = {"--pem", file};
                store.every = {"--every-store", "--pem", file};
                store.check = {"--check", "--pem", file};
                // As for the PKCS#12 file, the names in the folder count along with the bytes of
                // the store.
                store.contents = [home] {
                    std::string names;
                    for (const auto& entry : std::filesystem::directory_iterator(home)) {
                        names += entry.path().filename().string() + "\n";
                    }
                    return names + ReadFileText(home / "user.pem");
                };
                break;
            }
            case StoreKind::Card: {
                // The PIN 123456 comes back in pin.txt below; the two have to be changed together.
                store.token = std::make_unique<SoftHsmToken>("Genuine Card", "123456", "12345678");
                SoftHsmToken& token = *store.token;
                WritePrivateKeyDerFile(token.File("key.der"), key);
                // The key and the old certificate share the id 01 and the label, which is how a
                // token ties a certificate to its private key. With different ids the certificate
                // would have no key.
                token.WriteObject(token.File("key.der"), "privkey", "01", "Signing");
                WriteDerFile(token.File("old.der"), old);
                token.WriteObject(token.File("old.der"), "cert", "01", "Signing");
                int index = 0;
                for (X509* ca : cas) {
                    // The CA certificates get the ids a0, a1 and so on, away from 01, so none of
                    // them is paired with the signing key.
                    const std::string file = token.File("ca" + std::to_string(index) + ".der");
                    WriteDerFile(file, ca);
                    token.WriteObject(file, "cert", "a" + std::to_string(index), "CA");
                    ++index;
                }
                const std::string pin = (home / "pin.txt").string();
                WriteFile(pin, std::string("123456\n"));
                store.alone = {"--store", "card", "--module", kModule, "--pin-file", pin};
                store.every = {"--every-store", "--all", "--module", kModule, "--pin-file", pin};
                // No PIN file here: the check has to find the certificate and judge its renewal
                // without logging in to the token.
                store.check = {"--check", "--store", "card", "--module", kModule};
                // Capturing the local reference by reference binds to the token itself, which
                // lives in `store.token`, so the lambda stays usable after this function returns.
                store.contents = [&token] { return token.ListObjects(); };
                break;
            }
        }
        return store;
    }

    // `arguments` is a copy, so the lists kept in the Store are not extended and `store.alone` can
    // serve both the dry run and the later apply.
    Run RunWith(std::vector<std::string> arguments, const std::vector<std::string>& more) {
        arguments.insert(arguments.end(), more.begin(), more.end());
        return RunCli(arguments);
    }
};

}  // namespace

// For each of the four kinds and nine rows: set up a home, issue an old certificate and its
// renewal on one key, then run the dry run of the store, the dry run of every store and the check,
// and hold all three against the row. A refused row is then applied as well, to see that the store
// stays as it was.
TEST_F(GenuineRenewalTableTest, EveryRunOfEveryStoreReachesTheSameVerdict) {
    // One set of authorities serves the whole table, so the address server can be started once and
    // its answer fits every case.
    const TestPki pki;
    // The authority's address for its re-keyed issuing CA's certificate, over plain HTTP.
    WriteDerFile(Path("rekeyed.der"), pki.rekeyed.get());
    RepoServerOptions options;
    options.folder = Path("issuer-server");
    std::filesystem::create_directories(options.folder);
    options.plainHttp = true;
    // One answer is configured: the DER file of the re-keyed CA's certificate.
    options.responsesJson = R"([{"body_file": ")" + Path("rekeyed.der").string() + R"("}])";
    const RepoServer issuerServer(options);
    const std::string issuerAddress = issuerServer.BaseUrl() + "/ca/rekeyed.der";
    // Both spellings are set because programs differ in which they read. Without them a proxy
    // configured on the machine could take the request meant for the local server, and the count
    // of fetches would be wrong.
    SetEnvironment("NO_PROXY", "127.0.0.1");
    SetEnvironment("no_proxy", "127.0.0.1");
    // Every case takes the next test key: nine rows for four kinds use the indexes 60 to 95. A key
    // belongs to one case, so no certificate of an earlier case can match it.
    int keyIndex = 60;
    size_t fetches = 0;
    for (const StoreKind kind : {StoreKind::Pfx, StoreKind::Nss, StoreKind::Card, StoreKind::Pem}) {
        for (const GenuineCase& c : kCases) {
            SCOPED_TRACE(std::string(KindName(kind)) + " " + c.name);
            // A folder per kind and row, such as pfx-ForeignCa, so that files of one case are
            // never seen by another.
            const std::filesystem::path home = Path(std::string(KindName(kind)) + "-" + c.name);
            SetEnvironment("HOME", home.string());
            std::filesystem::create_directories(home);
            // The system's anchors: the root, or nothing at all.
            WriteFile(home / "anchors.pem",
                      c.system & kRoot ? ToPem(pki.root.get()) : std::string());
            // OpenSSL takes these two variables in place of its built-in locations. Both are set,
            // because with one alone the machine's own anchors could still complete a path and
            // change the verdict.
            SetEnvironment("SSL_CERT_FILE", (home / "anchors.pem").string());
            SetEnvironment("SSL_CERT_DIR", home.string());

            EVP_PKEY* key = GetTestKey(KeyType::EcP256, static_cast<size_t>(keyIndex++));
            // The validity runs from -300 to 20 around now, or from -400 to -10 for the expired
            // row, which puts its end in the past. The issuer is the same in both.
            const X509Ptr old =
                TestPki::Issue(key, "Genuine User", pki.issuing.get(), pki.issuingKey,
                               c.oldExpired ? -400 : -300, c.oldExpired ? -10 : 20);
            const auto [issuer, signer] = SignerOf(pki, c.signer);
            // Same key and same name as the old certificate; the issuer is what varies. The
            // address list is empty except in the row that tests fetching, so the other renewals
            // name no place to fetch the issuer from.
            const X509Ptr renewal =
                TestPki::Issue(key, "Genuine User", issuer, signer, -1, 700,
                               c.atItsAddress ? std::vector<std::string>{issuerAddress}
                                              : std::vector<std::string>{});
            std::vector<X509*> zip = pki.Certificates(c.zip);
            // The renewal goes first and the CA certificates of the row follow. The vector holds
            // borrowed pointers, which `renewal` and `pki` keep alive until the end of the case.
            zip.insert(zip.begin(), renewal.get());
            const std::string zipFile = (home / "renewed.zip").string();
            WriteCertificateZip(zipFile, zip);
            Store store = MakeStore(kind, home, key, old.get(), pki.Certificates(c.store));
            const std::string oldFingerprint = GetCertificateFingerprint(old.get());
            const std::string renewalFingerprint = GetCertificateFingerprint(renewal.get());

            const std::vector<std::string> dryRun = {"--zip", zipFile, "--dry-run", "--format",
                                                     "json"};
            // The argument lists are copied into the pairs, and the name in each goes into the
            // trace, so a failure tells which of the two dry runs it came from.
            for (const auto& [runName, arguments] :
                 {std::pair{"alone", store.alone}, std::pair{"every store", store.every}}) {
                SCOPED_TRACE(runName);
                const Run run = RunWith(arguments, dryRun);
                const Seen seen = SeenInDocument(run.out, oldFingerprint);
                // An ASSERT leaves the whole test, so the remaining rows and kinds are not run
                // after it. The output is printed because a missing row mostly means that the run
                // itself failed.
                ASSERT_TRUE(seen.found) << run.out << run.err;
                // Unchecked rows expect the fingerprint too: the missing path is told by the flag
                // alone.
                EXPECT_EQ(seen.proposed,
                          c.verdict == Verdict::Refused ? std::string() : renewalFingerprint)
                    << run.out;
                EXPECT_EQ(seen.unchecked, c.verdict == Verdict::Unchecked) << run.out;
                EXPECT_EQ(seen.refused, c.verdict == Verdict::Refused) << run.out;
                EXPECT_EQ(seen.reasonCode, c.reasonCode) << run.out;
            }
            const Run check = RunWith(store.check, {"--zip", zipFile, "--format", "json"});
            const Seen checked = SeenInDocument(check.out, oldFingerprint);
            ASSERT_TRUE(checked.found) << check.out << check.err;
            // The check does not tell Proposed from Unchecked; both are renewal-waiting.
            // ForgedCaWithoutAnyCaAtHand is therefore waiting here, although the dry runs mark it
            // as unchecked.
            EXPECT_EQ(checked.state,
                      c.verdict == Verdict::Refused ? "renewal-refused" : "renewal-waiting")
                << check.out;
            EXPECT_EQ(checked.waiting,
                      c.verdict == Verdict::Refused ? std::string() : renewalFingerprint);
            EXPECT_EQ(checked.reasonCode, c.reasonCode) << check.out;
            // A refused row has no renewal: the certificate still expires soon.
            EXPECT_EQ(check.exitCode, c.verdict == Verdict::Refused ? 6 : 5) << check.err;

            if (c.atItsAddress) {
                // Fetched once by each of the three runs: nothing at hand completed the path.
                fetches += 3;
                // The server's list of requests is not cleared between cases, so the running total
                // is compared: 3 after the first kind and 12 after the fourth. A request made for
                // another row would show up as a higher count at the next comparison.
                EXPECT_EQ(issuerServer.Requests().size(), fetches);
            }
            // The runs so far were dry runs and a check. Here the same ZIP is applied with --yes,
            // so no question is left that could stop the change; the refusal has to do that.
            if (c.verdict == Verdict::Refused) {
                // Carrying out the proposals changes nothing in the store.
                const std::string before = store.contents();
                const Run apply = RunWith(store.alone, {"--zip", zipFile, "--yes"});
                EXPECT_EQ(apply.exitCode, 4) << apply.out << apply.err;
                EXPECT_EQ(store.contents(), before);
            }
        }
    }
}

// The refusal is told in the user's language, in the proposals and on its own line.
TEST_F(GenuineRenewalTableTest, ARefusalIsToldInBothLanguages) {
    // The setup is that of the table's ForgedCaWithTheRealCaAtHand row for a PKCS#12 file: the
    // real issuing CA and the root are in the store, the forged CA comes in the ZIP.
    const TestPki pki;
    EVP_PKEY* key = GetTestKey(KeyType::EcP256, 90);
    const X509Ptr old =
        TestPki::Issue(key, "Worded User", pki.issuing.get(), pki.issuingKey, -300, 20);
    const X509Ptr forged =
        TestPki::Issue(key, "Worded User", pki.forged.get(), pki.forgedKey, -1, 700);
    WritePkcs12WithChain(Path("user.p12"), key, old.get(), {pki.issuing.get(), pki.root.get()});
    WriteCertificateZip(Path("forged.zip"), {forged.get(), pki.forged.get()});
    // Dry runs leave the store as it is, so both languages can work on the same two files.
    for (const auto language : {VtrCommon::Language::English, VtrCommon::Language::Hungarian}) {
        const bool hungarian = language == VtrCommon::Language::Hungarian;
        SCOPED_TRACE(hungarian ? "hu" : "en");
        const Run run =
            RunCli({"--pfx", Path("user.p12").string(), "--zip", Path("forged.zip").string(),
                    "--dry-run", "--lang", hungarian ? "hu" : "en"});
        // The reason is taken from the program's own texts, while the words before it are spelled
        // out here. A changed prefix fails the test; a reworded reason does not, as long as it is
        // shown in the right language.
        const std::string reason = RenewalRefusalText(RenewalRefusal::NoTrustedPath, language);
        const std::string refused =
            (hungarian ? "Megújítás elutasítva: " : "Renewal refused: ") + reason;
        EXPECT_TRUE(Contains(run.out, refused)) << run.out;
        EXPECT_TRUE(Contains(run.err, refused)) << run.err;
        // The refused certificate is still named by its fingerprint, so the person can tell which
        // one was turned down.
        EXPECT_TRUE(Contains(run.out, GetCertificateFingerprint(forged.get()))) << run.out;
    }
    // The event names the certificate and says why, in English.
    bool told = false;
    // The events of both runs are searched together, and one match is enough.
    for (const std::string& text : EventTexts("warning")) {
        told = told || Contains(text, "Renewed certificate refused, subject \"CN=Worded User\"");
    }
    EXPECT_TRUE(told);
}
