// The NSS personal store on real databases made with certutil and pk12util.

#include "stores/NssPersonalStore.h"

#include <cert.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>

#include "NssInspect.h"
#include "StoresTestKit.h"
#include "certs/DerEncoding.h"
#include "certs/Fingerprint.h"
#include "certs/Hex.h"
#include "platform/MessageBox.h"
#include "platform/SystemError.h"
#include "stores/ProviderNames.h"
#include "stores/ReplaceCertificates.h"
#include "support/TestPki.h"

using namespace StoresTest;

namespace {

// NSS error numbers the store reports (secerr.h).
constexpr long kSecErrorBadPassword = -8192 + 15;
// Offsets are added to the NSS base of -8192, so this one is -8166. The store gives it both for a
// certificate without a key and for an add whose key is not in the database.
constexpr long kSecErrorNoKey = -8192 + 26;
constexpr long kSecErrorUnknownCert = -8192 + 115;
// Reported when a store is already open in this process and also when NSS could not be shut down.
constexpr long kSecErrorBusy = -8192 + 139;
constexpr long kSecErrorTokenNotLoggedIn = -8192 + 155;

// Turns the hex fingerprint, 40 digits, into the 20 raw bytes that FindBySha1 takes.
Sha1Hash HashOf(X509* certificate) {
    Sha1Hash hash{};
    HexToBytesInto(GetCertificateFingerprint(certificate), hash.data(), hash.size());
    return hash;
}

// Hashes the DER bytes that the store handed out, so a match with GetCertificateFingerprint shows
// that the store returned the certificate unaltered. SHA-1 fills 20 bytes of the larger buffer,
// and `length` limits the hex text to these.
std::string FingerprintOfDer(const std::vector<unsigned char>& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
    return BytesToHex(digest, length);
}

// A user certificate with its key and CA, imported into an NSS database.
struct Identity {
    fs::path key;
    X509Ptr old;
    // Issued for the same key as `old` but not imported; it reaches the database only through a
    // replacement.
    X509Ptr renewed;
};

// Each test works on a database of its own in a temporary folder. The usual order is
// CreateDatabase, then Import, then the action, then the checks, which read the database through
// certutil and InspectNssKeys instead of through the store under test.
class NssStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        database_ = "sql:" + (folder_ / "db").string();
        // The folder has to exist before certutil creates the database in it.
        fs::create_directories(folder_ / "db");
        caKey_ = maker_.Key("ca", KeyKind::Ec);
        ca_ = maker_.Ca("ca", caKey_, "/CN=Test Issuing CA");
    }
    // The prompt is global and the ones set by tests refer to their local variables, so it must
    // not outlive the test.
    void TearDown() override { SetStorePasswordPrompt(nullptr); }

    // Must run before Import and CertutilKeys, because the remembered password decides whether
    // they pass pw.txt to the tools. An empty password creates a database that needs no login.
    void CreateDatabase(const std::string& password = "") {
        if (password.empty()) {
            RunChecked({"certutil", "-N", "-d", database_, "--empty-password"});
        } else {
            // The temporary stream closes at the end of the statement, so certutil reads a
            // complete file.
            std::ofstream(folder_ / "pw.txt") << password << "\n";
            RunChecked({"certutil", "-N", "-d", database_, "-f", (folder_ / "pw.txt").string()});
        }
        password_ = password;
    }

    // Issues an old and a renewed certificate for a new key and imports the old one with
    // its key and the CA under `nickname`.
    Identity Import(const std::string& name, const std::string& nickname, KeyKind kind,
                    const std::string& renewedSubject = "") {
        Identity identity;
        identity.key = maker_.Key(name, kind);
        // The subject repeats the nickname, so unless `renewedSubject` is given, the old and the
        // renewed certificate have the same subject and the renewal stays under the same nickname.
        const std::string subject = "/CN=" + nickname;
        const auto oldPem = maker_.Issue(name + "-old", identity.key, subject, ca_, caKey_, 30);
        const auto newPem =
            maker_.Issue(name + "-new", identity.key,
                         renewedSubject.empty() ? subject : renewedSubject, ca_, caKey_, 400);
        identity.old = LoadCertificate(oldPem);
        identity.renewed = LoadCertificate(newPem);
        const fs::path p12 = folder_ / (name + ".p12");
        // "transfer" protects only the PKCS#12 file on its way in; it is not the password of the
        // database.
        RunChecked({"openssl", "pkcs12", "-export", "-inkey", identity.key.string(), "-in",
                    oldPem.string(), "-certfile", ca_.string(), "-name", nickname, "-passout",
                    "pass:transfer", "-out", p12.string()});
        std::vector<std::string> import = {"pk12util", "-i", p12.string(), "-d",
                                           database_,  "-W", "transfer"};
        // A protected database needs its own password for the import, which pk12util reads from
        // the file after -k.
        if (!password_.empty()) {
            import.push_back("-k");
            import.push_back((folder_ / "pw.txt").string());
        }
        RunChecked(import);
        return identity;
    }

    // The opener keeps a pointer to the fixture and reads database_ when it is called, so it must
    // not be used after the test has ended.
    PersonalStoreOpener Opener() {
        return [this](long& error) { return OpenNssPersonalStore(database_, error); };
    }

    // Builds the same two maps that a real run passes in: renewed certificates by fingerprint, and
    // old fingerprints to renewed ones. The certificates are only borrowed, so the identities must
    // live until the call returns.
    ReplacementMap Replace(const std::vector<const Identity*>& identities) {
        NewCertificateMap map;
        ReplacementMap chosen;
        for (const Identity* identity : identities) {
            map[GetCertificateFingerprint(identity->renewed.get())] = identity->renewed.get();
            chosen[GetCertificateFingerprint(identity->old.get())] =
                GetCertificateFingerprint(identity->renewed.get());
        }
        return ReplaceCertificatesInStore(chosen, map, Opener());
    }

    // Returns a vector with a single element, the whole output of certutil, so callers take
    // front() and search in it. `extra` is appended to the listing command, for example to print
    // one certificate as PEM.
    std::vector<std::string> CertutilList(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {"certutil", "-L", "-d", database_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return {RunChecked(argv).output};
    }
    std::string CertutilKeys() {
        std::vector<std::string> argv = {"certutil", "-K", "-d", database_};
        if (!password_.empty()) {
            argv.push_back("-f");
            argv.push_back((folder_ / "pw.txt").string());
        }
        return RunChecked(argv).output;
    }

    // The user certificate under `nickname` is exactly `expected`, and a key (labelled
    // `keyLabel`, the nickname it was imported with) is listed.
    void ExpectBound(const std::string& nickname, X509* expected, std::string keyLabel = "") {
        // Checks three things in turn: the nickname is listed with exactly the expected
        // certificate, its trust column shows a private key, and the key is listed under its
        // label. The label is passed separately because a key keeps its first one when the
        // certificate is renamed.
        const std::string listing = CertutilList().front();
        EXPECT_NE(listing.find(nickname), std::string::npos) << listing;
        std::string pem = CertutilList({"-n", nickname, "-a"}).front();
        // certutil ends PEM lines with CR LF, while the expected text has plain line feeds.
        std::erase(pem, '\r');
        EXPECT_EQ(pem, CertificatePem(expected));
        const std::string line = RunChecked({"certutil", "-L", "-d", database_}).output;
        const size_t at = line.find(nickname);
        ASSERT_NE(at, std::string::npos);
        // Looks only from the nickname to the end of its line, so the flags of another certificate
        // cannot satisfy the check. certutil shows "u" where the database holds the private key.
        EXPECT_NE(line.substr(at, line.find('\n', at) - at).find("u,u,u"), std::string::npos)
            << line;
        if (keyLabel.empty()) keyLabel = nickname;
        EXPECT_NE(CertutilKeys().find(keyLabel), std::string::npos) << CertutilKeys();
    }

    // Counts keys through a separate NSS context, so no store may be open in the test at this
    // point. Zero orphaned keys means that each key still has a certificate.
    void ExpectNoKeyLost(int keys) {
        const NssKeyReport report = InspectNssKeys(database_, password_);
        ASSERT_TRUE(report.opened);
        EXPECT_EQ(report.keys, keys);
        EXPECT_EQ(report.orphaned, 0);
    }

    TempFolder folder_;
    CertificateMaker maker_{folder_.path()};
    std::string database_;
    std::string password_;
    fs::path caKey_, ca_;
    ReportCapture reports_;
};

}  // namespace

TEST_F(NssStoreTest, EnumeratesTheSoftwareTokenWithKeyProviderRecords) {
    CreateDatabase();
    const Identity user = Import("user", "Old Nick", KeyKind::Rsa);
    long error = 0;
    PersonalStorePtr store = OpenNssPersonalStore(database_, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->SoftwareProviderNames(), NssSoftwareProviderNames());

    std::vector<std::string> seen;
    // Each call takes the previous entry as its position. The new entry is fetched before the
    // assignment frees the old one, so the pointer passed in is still valid.
    for (StoreCertificatePtr entry = store->Next(nullptr); entry;
         entry = store->Next(entry.get())) {
        seen.push_back(FingerprintOfDer(entry->Der()));
    }
    // Next also returns null on a failure; an error of 0 shows that the loop stopped at the end of
    // the list.
    EXPECT_EQ(store->LastError(), 0);
    const std::string caFingerprint = GetCertificateFingerprint(LoadCertificate(ca_).get());
    // Both lists are sorted, as the test makes no demand on the order in which the token lists
    // certificates.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected = {GetCertificateFingerprint(user.old.get()), caFingerprint};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);

    StoreCertificatePtr found = store->FindBySha1(HashOf(user.old.get()), nullptr);
    ASSERT_TRUE(found);
    const auto info = store->GetKeyProviderInfo(*found);
    ASSERT_TRUE(info.has_value()) << store->LastError();
    EXPECT_EQ(info->containerName, "Old Nick");
    EXPECT_EQ(info->providerName, kNssSoftwareToken);
    EXPECT_EQ(info->providerType, 1u);  // NSS rsaKey
    EXPECT_EQ(info->keySpec, kAtKeyExchange);
    // Continues the search after the entry already found. There is no second copy, so the result
    // is null with the error for an unknown certificate.
    EXPECT_FALSE(store->FindBySha1(HashOf(user.old.get()), found.get()));
    EXPECT_EQ(store->LastError(), kSecErrorUnknownCert);

    StoreCertificatePtr ca = store->FindBySha1(HashOf(LoadCertificate(ca_).get()), nullptr);
    ASSERT_TRUE(ca);
    // The CA came in without a private key, so it has no record, and the error says that the key
    // is missing instead of the certificate.
    EXPECT_FALSE(store->GetKeyProviderInfo(*ca).has_value());
    EXPECT_EQ(store->LastError(), kSecErrorNoKey);
    EXPECT_NE(GetSystemErrorText(kSecErrorNoKey).find("private key"), std::string::npos)
        << GetSystemErrorText(kSecErrorNoKey);
    EXPECT_TRUE(store->Close());
}

// Every certificate of the token is told apart in one reading: those whose key the
// database holds (RSA and EC, from a protected database, each opening kind) carry the
// key's record, and a certificate of a key that is elsewhere carries none.
TEST_F(NssStoreTest, EveryCertificateOfOneReadingIsToldByItsKey) {
    CreateDatabase("database secret");
    const Identity rsa = Import("rsa", "Rsa User", KeyKind::Rsa);
    const Identity ec = Import("ec", "Ec User", KeyKind::Ec);
    // A certificate whose key stays out of the database.
    const fs::path elsewhereKey = maker_.Key("elsewhere", KeyKind::Ec);
    const fs::path elsewhere =
        maker_.Issue("elsewhere", elsewhereKey, "/CN=Elsewhere", ca_, caKey_, 30);
    // Adds the certificate alone, without a key and with empty trust flags, so it is listed but
    // must not get a key record.
    RunChecked({"certutil", "-A", "-d", database_, "-n", "Elsewhere", "-t", ",,", "-a", "-i",
                elsewhere.string(), "-f", (folder_ / "pw.txt").string()});
    // Reset for each access kind below, so every opening is counted on its own.
    int asked = 0;
    SetStorePasswordPrompt([&asked](const std::string&, bool) -> std::optional<SecretString> {
        ++asked;
        return SecretString("database secret");
    });

    // Pairs an access kind with the certificates that must show a key record and the provider type
    // in that record. Certificates missing from the map must come without one.
    struct Case {
        NssAccess access;
        std::map<std::string, uint32_t> expected;  // fingerprint -> provider type
    };
    const std::string rsaPrint = GetCertificateFingerprint(rsa.old.get());
    const std::string ecPrint = GetCertificateFingerprint(ec.old.get());
    // A look reads no key types: it only tells that the key is there.
    const Case cases[] = {{NssAccess::ReadOnly, {{rsaPrint, 1u}, {ecPrint, 6u}}},
                          {NssAccess::ReadWrite, {{rsaPrint, 1u}, {ecPrint, 6u}}},
                          {NssAccess::Look, {{rsaPrint, 0u}, {ecPrint, 0u}}}};
    // The store goes out of scope at the end of each pass, which lets the next pass open the same
    // database.
    for (const Case& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.access));
        asked = 0;
        long error = 0;
        PersonalStorePtr store = OpenNssPersonalStore(database_, error, test.access);
        ASSERT_TRUE(store) << error;
        std::map<std::string, uint32_t> withKey;
        size_t seen = 0;
        for (StoreCertificatePtr entry = store->Next(nullptr); entry;
             entry = store->Next(entry.get())) {
            ++seen;
            if (const auto info = store->GetKeyProviderInfo(*entry)) {
                EXPECT_EQ(info->providerName, kNssSoftwareToken);
                withKey[FingerprintOfDer(entry->Der())] = info->providerType;
            } else {
                // A missing record must come from a missing key; any other error would mean that
                // the reading itself failed.
                EXPECT_EQ(store->LastError(), kSecErrorNoKey);
            }
        }
        EXPECT_EQ(seen, 4u);  // the two users, the CA and the certificate of the other key
        EXPECT_EQ(withKey, test.expected);
        // Telling that a key exists needs no login, so a look never asks. The other two kinds ask
        // exactly once, however many certificates are read.
        EXPECT_EQ(asked, test.access == NssAccess::Look ? 0 : 1);
    }
}

TEST_F(NssStoreTest, ReplacesOneCertificateBoundToTheSameKey) {
    CreateDatabase();
    const Identity user = Import("user", "Old Nick", KeyKind::Rsa);

    const ReplacementMap done = Replace({&user});

    // A single entry in the result, the renewed certificate under the old nickname and still one
    // key: the renewal uses the key that was there, and no copy of it was made.
    EXPECT_EQ(done.size(), 1u);
    ExpectBound("Old Nick", user.renewed.get());
    ExpectNoKeyLost(1);
    EXPECT_TRUE(reports_.Events().empty());
}

// The CA certificates that verified a renewal go in beside it without any trust, once; a
// root among them never does, and one already there is not added again.
TEST_F(NssStoreTest, PathAuthoritiesGoInWithoutTrustOnceAndNeverARoot) {
    CreateDatabase();
    const TestSupport::TestPki pki;
    const Identity user = Import("user", "Old Nick", KeyKind::Ec);
    const std::string oldFingerprint = GetCertificateFingerprint(user.old.get());
    const std::string newFingerprint = GetCertificateFingerprint(user.renewed.get());
    // The list names the same issuing CA twice with a root between them, so one call covers the
    // repeated authority and the root that is left out.
    const ChangeResults results = ApplyStoreReplacements(
        {{oldFingerprint, newFingerprint}}, {{newFingerprint, user.renewed.get()}}, Opener(),
        nullptr,
        {{oldFingerprint, {pki.otherIssuing.get(), pki.root.get(), pki.otherIssuing.get()}}});
    ASSERT_TRUE(results.at(oldFingerprint).done);
    ExpectBound("Old Nick", user.renewed.get());

    const std::string listing = CertutilList().front();
    size_t named = 0;
    // Counts every listing line that carries the CA's name, moving on by one character after each
    // hit so that the search ends.
    for (size_t at = listing.find(TestSupport::TestPki::kOtherIssuingName); at != std::string::npos;
         at = listing.find(TestSupport::TestPki::kOtherIssuingName, at + 1)) {
        ++named;
        const size_t end = listing.find('\n', at);
        const std::string line = listing.substr(at, end - at);
        // Takes the last three characters of the line without its trailing spaces. Empty trust
        // gives " ,,", whereas a CA trusted for TLS servers would give "C,,", so the leading space
        // proves that the first field is empty.
        EXPECT_EQ(line.substr(line.find_last_not_of(' ') - 2, 3), " ,,") << listing;
    }
    EXPECT_EQ(named, 1u) << listing;
    EXPECT_EQ(listing.find("Ardenta Root CA"), std::string::npos) << listing;

    long error = 0;
    PersonalStorePtr store = Opener()(error);
    ASSERT_TRUE(store);
    // Starts as true so that the check below can pass only if the call really set it to false.
    bool added = true;
    // An authority already in the database counts as success, with `added` telling that nothing
    // was written.
    EXPECT_TRUE(store->AddAuthority(CertificateDer(pki.otherIssuing.get()), &added));
    EXPECT_FALSE(added);
    // A root is refused outright when it is passed directly, and not merely skipped as in the
    // replacement above.
    EXPECT_FALSE(store->AddAuthority(CertificateDer(pki.root.get()), &added));
    EXPECT_FALSE(added);
    // The store is closed before certutil looks at the database once more.
    EXPECT_TRUE(store->Close());
    EXPECT_EQ(CertutilList().front().find("Ardenta Root CA"), std::string::npos);
}

TEST_F(NssStoreTest, ReplacesTwoCertificates) {
    CreateDatabase();
    const Identity first = Import("first", "First User", KeyKind::Rsa);
    const Identity second = Import("second", "Second User", KeyKind::Ec);

    // One run replaces an RSA and an EC certificate. Each renewal must be bound to its own key,
    // and both keys must remain.
    EXPECT_EQ(Replace({&first, &second}).size(), 2u);

    ExpectBound("First User", first.renewed.get());
    ExpectBound("Second User", second.renewed.get());
    ExpectNoKeyLost(2);
}

TEST_F(NssStoreTest, OldCertificateNotInTheStoreIsReported) {
    CreateDatabase();
    const Identity user = Import("user", "Old Nick", KeyKind::Ec);
    // Uses the key that is in the database, but its certificates were never imported. A matching
    // key is therefore not enough; the old certificate itself has to be found.
    Identity stranger;
    stranger.old = LoadCertificate(maker_.Issue("x-old", user.key, "/CN=X", ca_, caKey_, 10));
    stranger.renewed = LoadCertificate(maker_.Issue("x-new", user.key, "/CN=X", ca_, caKey_, 20));

    EXPECT_TRUE(Replace({&stranger}).empty());

    EXPECT_EQ(reports_.Events(), std::vector<std::string>{"error PK11_ListCertsInSlot error: " +
                                                          std::to_string(kSecErrorUnknownCert) +
                                                          " (SEC_ERROR_UNKNOWN_CERT: The "
                                                          "requested certificate could not be "
                                                          "found.)"});
    ASSERT_EQ(reports_.Boxes().size(), 1u);
    // The failed replacement must leave the user's certificate, which shares the key, untouched.
    ExpectBound("Old Nick", user.old.get());
    ExpectNoKeyLost(1);
}

TEST_F(NssStoreTest, RenewedCertificateMissingFromTheMapChangesNothing) {
    CreateDatabase();
    const Identity user = Import("user", "Old Nick", KeyKind::Ec);
    // A well-formed fingerprint that the empty map does not contain. The request is skipped
    // without any event, unlike an old certificate that is missing from the store.
    ReplacementMap chosen{{GetCertificateFingerprint(user.old.get()), std::string(40, 'b')}};

    EXPECT_TRUE(ReplaceCertificatesInStore(chosen, {}, Opener()).empty());

    EXPECT_TRUE(reports_.Events().empty());
    ExpectBound("Old Nick", user.old.get());
}

TEST_F(NssStoreTest, RenewedCertificateWithAnotherSubjectGetsItsOwnNickname) {
    CreateDatabase();
    const Identity user = Import("user", "Old Nick", KeyKind::Rsa, "/CN=Renamed User");

    EXPECT_EQ(Replace({&user}).size(), 1u);

    // The new nickname comes from the new subject, while the key keeps the label "Old Nick" from
    // its import.
    ExpectBound("Renamed User", user.renewed.get(), "Old Nick");
    // Only certificates are listed here, so the label that the key still carries does not matter.
    EXPECT_EQ(CertutilList().front().find("Old Nick"), std::string::npos);
    ExpectNoKeyLost(1);
}

TEST_F(NssStoreTest, DefaultStoreFollowsTheEnvironment) {
    CreateDatabase();
    const Identity user = Import("user", "Old Nick", KeyKind::Ec);
    const std::string folder = (folder_ / "db").string();
    // The variable may hold the plain folder or the form with "sql:"; both must lead to the same
    // database name, without a doubled prefix.
    for (const std::string& value : {folder, "sql:" + folder}) {
        setenv("CERTREFRESH_NSSDB", value.c_str(), 1);
        EXPECT_EQ(DefaultNssDatabase(), "sql:" + folder);
        long error = 0;
        // Opens the default store, so finding the user's certificate proves that the variable was
        // followed. The store is released at the end of each pass, or the second open would be
        // refused as busy.
        PersonalStorePtr store = OpenPersonalStore(error);
        ASSERT_TRUE(store) << error;
        EXPECT_TRUE(store->FindBySha1(HashOf(user.old.get()), nullptr));
    }
    // The variable has to go first, because it takes precedence over the folder below HOME.
    unsetenv("CERTREFRESH_NSSDB");
    setenv("HOME", folder.c_str(), 1);
    EXPECT_EQ(DefaultNssDatabase(), "sql:" + folder + "/.pki/nssdb");
}

TEST_F(NssStoreTest, OnlyOneStoreIsOpenAtATime) {
    CreateDatabase();
    long error = 0;
    PersonalStorePtr first = OpenNssPersonalStore(database_, error);
    ASSERT_TRUE(first);
    // The second open is refused even though it names the same database, and the error tells that
    // a store is in use.
    EXPECT_FALSE(OpenNssPersonalStore(database_, error));
    EXPECT_EQ(error, kSecErrorBusy);
    // Closing is enough to free the place; the object itself may live on.
    first->Close();
    EXPECT_TRUE(OpenNssPersonalStore(database_, error));
}

TEST_F(NssStoreTest, DeleteRemovesTheCertificateAndKeepsTheKey) {
    CreateDatabase();
    const Identity user = Import("user", "Old Nick", KeyKind::Ec);
    long error = 0;
    PersonalStorePtr store = OpenNssPersonalStore(database_, error);
    ASSERT_TRUE(store);
    // Delete takes over the entry that the search returned, so the test keeps no reference that
    // could hold the certificate back.
    ASSERT_TRUE(store->Delete(store->FindBySha1(HashOf(user.old.get()), nullptr)));
    store->Close();

    const NssKeyReport report = InspectNssKeys(database_);
    EXPECT_EQ(report.keys, 1);
    // The key survives and is now without a certificate. This is what a replacement would leave
    // behind if it stopped after the delete.
    EXPECT_EQ(report.orphaned, 1);
}

TEST_F(NssStoreTest, CertificateForAnotherKeyIsNotAdded) {
    CreateDatabase();
    const Identity user = Import("user", "Old Nick", KeyKind::Ec);
    const auto otherKey = maker_.Key("other", KeyKind::Ec);
    // Same subject and nickname as the stored certificate but another key, so only a comparison of
    // the keys can tell that it does not belong.
    X509Ptr foreign =
        LoadCertificate(maker_.Issue("foreign", otherKey, "/CN=Old Nick", ca_, caKey_, 90));
    long error = 0;
    PersonalStorePtr store = OpenNssPersonalStore(database_, error);
    ASSERT_TRUE(store);
    StoreCertificatePtr old = store->FindBySha1(HashOf(user.old.get()), nullptr);
    const auto info = store->GetKeyProviderInfo(*old);
    ASSERT_TRUE(info);

    StoreCertificatePtr context = store->CreateContext(CertificateDer(foreign.get()));
    ASSERT_TRUE(context);
    // Setting the record succeeds because it touches only the context; the key is looked for when
    // the certificate is added.
    ASSERT_TRUE(store->SetKeyProviderInfo(*context, *info));
    EXPECT_FALSE(store->AddAlways(*context));
    EXPECT_EQ(store->LastError(), kSecErrorNoKey);
    KeyProviderInfo elsewhere = *info;
    // A record that names another provider is accepted by the context as well, and again it is the
    // add that refuses it.
    elsewhere.providerName = "Some Card";
    ASSERT_TRUE(store->SetKeyProviderInfo(*context, elsewhere));
    EXPECT_FALSE(store->AddAlways(*context));
    // Bytes that do not form a certificate give no context at all, so such data never gets as far
    // as an add.
    EXPECT_FALSE(store->CreateContext({0x30, 0x03, 0x02, 0x01, 0x01}));
}

TEST_F(NssStoreTest, ProtectedDatabaseAsksForThePasswordOnce) {
    CreateDatabase("s3cret-pw");
    const Identity user = Import("user", "Old Nick", KeyKind::Ec);
    std::vector<std::string> asked;
    // Collects the token names, so one comparison below checks both how often the prompt was
    // called and which name it was given.
    SetStorePasswordPrompt([&](const std::string& token, bool) -> std::optional<SecretString> {
        asked.push_back(token);
        return SecretString("s3cret-pw");
    });

    EXPECT_EQ(Replace({&user}).size(), 1u);

    EXPECT_EQ(asked, std::vector<std::string>{kNssSoftwareToken});
    ExpectBound("Old Nick", user.renewed.get());
    ExpectNoKeyLost(1);
}

// While a run remembers passwords, the one that opened the database answers every later
// open; one that no longer opens it (changed meanwhile) is asked for again; without the
// memory every open asks.
TEST_F(NssStoreTest, RememberedPasswordAnswersLaterOpensOfTheRun) {
    CreateDatabase("s3cret-pw");
    Import("user", "Old Nick", KeyKind::Ec);
    // The prompt holds this by reference, so changing it later changes the next answer.
    std::string answer = "s3cret-pw";
    int asked = 0;
    SetStorePasswordPrompt([&](const std::string&, bool) -> std::optional<SecretString> {
        ++asked;
        return SecretString(answer);
    });
    // Closes the store each time, since only one can be open. A failed assertion leaves only the
    // lambda, and the test goes on.
    const auto openAndClose = [this] {
        long error = 0;
        PersonalStorePtr store = OpenNssPersonalStore(database_, error);
        ASSERT_TRUE(store) << error;
        EXPECT_TRUE(store->Close());
    };
    {
        // The memory lasts as long as this object, so the end of the block also ends the
        // remembering.
        const StorePasswordMemory memory;
        openAndClose();
        openAndClose();
        openAndClose();
        // Three opens but one question: the first open asks, and the other two use the remembered
        // answer.
        EXPECT_EQ(asked, 1);

        std::ofstream(folder_ / "new-pw.txt") << "changed-pw\n";
        // Changes the database password from the one in pw.txt to the one in new-pw.txt while the
        // run still remembers the old one.
        RunChecked({"certutil", "-W", "-d", database_, "-f", (folder_ / "pw.txt").string(), "-@",
                    (folder_ / "new-pw.txt").string()});
        answer = "changed-pw";
        openAndClose();
        // The remembered password no longer fits, so the prompt is called once more. The new
        // answer then takes its place, and the open after this adds no question.
        EXPECT_EQ(asked, 2);
        openAndClose();
        EXPECT_EQ(asked, 2);
    }
    // Outside the block nothing is remembered, so these two opens ask once each and the count goes
    // from 2 to 4.
    openAndClose();
    openAndClose();
    EXPECT_EQ(asked, 4);
}

// A wrong answer is asked again, the question told that the previous answer was refused
// (the store itself shows nothing); the same wrong answer again, a cancel or no prompt end
// the login.
TEST_F(NssStoreTest, ProtectedDatabaseAsksAgainAfterAWrongAnswer) {
    CreateDatabase("s3cret-pw");
    Import("user", "Old Nick", KeyKind::Ec);
    std::vector<std::string> boxes;
    // Catches every message box, so that the empty list at the end proves that the store showed
    // none.
    SetMessageBoxHandler([&boxes](const std::string& text, MessageIcon) { boxes.push_back(text); });
    struct Case {
        // The answers in the order they are given; an empty one stands for a cancel.
        std::vector<std::optional<std::string>> answers;
        std::vector<bool> refusedFlags;  // what each question was told
        long error;                      // -1: cancelled
    };
    // In the third case the repeated "wrong" ends the login after two questions with the
    // bad-password error. In the second, two different wrong answers still leave room for a third
    // question. The first question is never told of a refusal.
    for (const Case& c : {
             Case{{"wrong", "s3cret-pw"}, {false, true}, 0},
             Case{{"wrong", "other", "s3cret-pw"}, {false, true, true}, 0},
             Case{{"wrong", "wrong"}, {false, true}, kSecErrorBadPassword},
             Case{{"wrong", std::nullopt}, {false, true}, -1},
         }) {
        std::vector<bool> flags;
        size_t next = 0;
        SetStorePasswordPrompt(
            [&](const std::string& name, bool refused) -> std::optional<SecretString> {
                EXPECT_EQ(name, kNssSoftwareToken);
                flags.push_back(refused);
                // A question beyond the prepared answers is treated as a cancel, so the login
                // ends. The extra flag recorded just before then makes the comparison fail.
                if (next >= c.answers.size()) return std::nullopt;
                const std::optional<std::string>& answer = c.answers[next++];
                if (!answer) return std::nullopt;
                return SecretString(*answer);
            });
        long error = 0;
        PersonalStorePtr store = OpenNssPersonalStore(database_, error);
        // -1 is a marker of this table and not the expected number; a cancel is recognised through
        // IsUserCancelledError.
        if (c.error == -1) {
            EXPECT_TRUE(IsUserCancelledError(error)) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        // A store must come back exactly when no error is expected.
        EXPECT_EQ(static_cast<bool>(store), c.error == 0);
        if (store) {
            EXPECT_TRUE(store->Close());
        }
        EXPECT_EQ(flags, c.refusedFlags);
    }
    SetMessageBoxHandler(nullptr);
    EXPECT_EQ(boxes, std::vector<std::string>{});

    SetStorePasswordPrompt(nullptr);
    // Without a prompt the protected database cannot be opened, and the error says that the token
    // is not logged in, not that a password was wrong.
    long error = 0;
    EXPECT_FALSE(OpenNssPersonalStore(database_, error));
    EXPECT_EQ(error, kSecErrorTokenNotLoggedIn);
}

// A card registered in the database (SoftHSM through its module) is outside the store:
// its certificate is not listed, and deleting the software token's copy of that
// certificate leaves the card's object alone.
TEST_F(NssStoreTest, TokensOfOtherModulesAreNeverTouched) {
    const char* module = "/usr/lib/softhsm/libsofthsm2.so";
    fs::create_directories(folder_ / "tokens");
    std::ofstream(folder_ / "softhsm2.conf")
        << "directories.tokendir = " << (folder_ / "tokens").string()
        << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // Has to be set before the module is loaded, both by the tools started here and by NSS in this
    // process, so that they all use the token in the temporary folder.
    setenv("SOFTHSM2_CONF", (folder_ / "softhsm2.conf").c_str(), 1);
    RunChecked({"softhsm2-util", "--init-token", "--free", "--label", "Test Card", "--pin", "1234",
                "--so-pin", "5678"});
    CreateDatabase();
    // Registers the module in this database, so NSS sees the card next to its own software token
    // whenever it opens the database.
    RunChecked({"modutil", "-dbdir", database_, "-add", "SoftHSM", "-libfile", module, "-force"});
    const auto key = maker_.Key("card", KeyKind::Ec);
    X509Ptr cardCertificate =
        LoadCertificate(maker_.Issue("card", key, "/CN=Card User", ca_, caKey_, 90));
    TestSupport::WriteDerFile(folder_ / "card.der", cardCertificate.get());
    RunChecked({"pkcs11-tool", "--module", module, "--login", "--pin", "1234", "--write-object",
                (folder_ / "card.der").string(), "--type", "cert", "--id", "01", "--label",
                "Card Cert"});
    // The same certificate now exists twice, as "Card Cert" on the card and as "Card Copy" in the
    // software token.
    RunChecked({"certutil", "-A", "-d", database_, "-n", "Card Copy", "-t", ",,", "-i",
                (folder_ / "card.pem").string()});

    long error = 0;
    PersonalStorePtr store = OpenNssPersonalStore(database_, error);
    ASSERT_TRUE(store) << error;
    int entries = 0;
    for (StoreCertificatePtr entry = store->Next(nullptr); entry; entry = store->Next(entry.get()))
        ++entries;
    // Only the software token's copy is counted; if the card were listed too, there would be two
    // entries.
    EXPECT_EQ(entries, 1);
    StoreCertificatePtr copy = store->FindBySha1(HashOf(cardCertificate.get()), nullptr);
    ASSERT_TRUE(copy);
    // The entry is handed over with std::move, so `copy` is empty afterwards and must not be used
    // again.
    EXPECT_TRUE(store->Delete(std::move(copy)));
    EXPECT_FALSE(store->FindBySha1(HashOf(cardCertificate.get()), nullptr));
    store->Close();

    // With "-h all" certutil lists every token and puts the token name before the nickname of the
    // card's certificate, which is how the two copies are told apart.
    const std::string listing = CertutilList({"-h", "all"}).front();
    EXPECT_EQ(listing.find("Card Copy"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Test Card:Card Cert"), std::string::npos) << listing;
    // Asks the card directly through its module, without NSS in between.
    const ProcessResult objects =
        RunChecked({"pkcs11-tool", "--module", module, "--list-objects", "--type", "cert"});
    EXPECT_NE(objects.output.find("Card Cert"), std::string::npos) << objects.output;
    unsetenv("SOFTHSM2_CONF");
}

// A store opened for reading writes nothing: changes fail, and NSS does not even write
// its module list (which a read-write open creates when it is missing).
TEST_F(NssStoreTest, ReadOnlyStoreChangesNothing) {
    CreateDatabase();
    const Identity user = Import("user", "Old Nick", KeyKind::Ec);
    // NSS would write this file again on a read-write open, so its absence at the end shows that
    // the database was opened for reading only.
    fs::remove(folder_ / "db" / "pkcs11.txt");
    const std::vector<std::string> namesBefore = FolderNames(folder_ / "db");
    long error = 0;
    PersonalStorePtr store = OpenNssPersonalStore(database_, error, NssAccess::ReadOnly);
    ASSERT_TRUE(store) << error;

    StoreCertificatePtr old = store->FindBySha1(HashOf(user.old.get()), nullptr);
    ASSERT_TRUE(old);
    const auto info = store->GetKeyProviderInfo(*old);
    ASSERT_TRUE(info);
    // Creating the context and giving it a record still work, as they change only memory. The
    // refusals below therefore come from the add and the delete themselves.
    StoreCertificatePtr renewed = store->CreateContext(TestSupport::ToDer(user.renewed.get()));
    ASSERT_TRUE(renewed);
    ASSERT_TRUE(store->SetKeyProviderInfo(*renewed, *info));
    EXPECT_FALSE(store->AddAlways(*renewed));
    EXPECT_FALSE(store->Delete(std::move(old)));
    EXPECT_TRUE(store->Close());

    // Compared before ExpectBound starts certutil on the same folder, so that only the store's own
    // effect is measured.
    EXPECT_EQ(FolderNames(folder_ / "db"), namesBefore);
    ExpectBound("Old Nick", user.old.get());
}

// Nothing is ever created or converted in a folder that does not hold a database, in
// either mode; a missing folder is refused the same way.
TEST_F(NssStoreTest, FolderWithoutADatabaseIsRefusedAndLeftAsItWas) {
    const struct {
        const char* name;
        std::vector<std::string> files;  // empty: the folder does not exist
    } cases[] = {
        {"missing", {}},
        {"empty", {"."}},
        {"old format", {"cert8.db", "key3.db", "secmod.db"}},
        {"certificates only", {"cert9.db"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = folder_ / (std::string("case ") + c.name);
        // For the case without files this loop does not run and the folder is never made. The
        // entry "." creates the folder but no file in it, which gives the empty case.
        for (const std::string& file : c.files) {
            fs::create_directories(folder);
            if (file != ".") std::ofstream(folder / file) << "placeholder";
        }
        // The names are read only where the folder exists; the missing one has nothing to compare.
        const std::vector<std::string> before =
            c.files.empty() ? std::vector<std::string>() : FolderNames(folder);
        for (NssAccess access : {NssAccess::ReadOnly, NssAccess::ReadWrite}) {
            long error = 0;
            EXPECT_FALSE(OpenNssPersonalStore(folder.string(), error, access));
            // All four cases end in the same kind of error in both modes, so a caller can treat a
            // missing folder and an old or incomplete database alike.
            EXPECT_TRUE(IsMissingStoreError(error)) << error;
        }
        // The missing folder must still be missing, even after the read-write attempt.
        EXPECT_EQ(fs::exists(folder), !c.files.empty());
        if (!c.files.empty()) {
            EXPECT_EQ(FolderNames(folder), before);
        }
    }
}

// NSS keeps a database it could not shut down (something still held a certificate); the
// process then opens no other database. Run in a child process, which keeps that state.
TEST_F(NssStoreTest, NoFurtherDatabaseAfterAFailedShutdown) {
    CreateDatabase();
    Import("user", "Old Nick", KeyKind::Ec);
    const std::string otherDatabase = "sql:" + (folder_ / "other").string();
    fs::create_directories(folder_ / "other");
    // The second database is complete and usable, so its refusal in the child can come only from
    // the failed shutdown of the first.
    RunChecked({"certutil", "-N", "-d", otherDatabase, "--empty-password"});

    // The child keeps a certificate from NSS and never releases it, so Close fails as busy, and
    // opening the other database must then fail the same way. Each step has its own exit code from
    // 10 to 15, so a failure shows which step went wrong; 0 means that all of them held.
    // std::_Exit ends the child without running destructors.
    EXPECT_EXIT(
        {
            long error = 0;
            PersonalStorePtr store = OpenNssPersonalStore(database_, error);
            if (!store) std::_Exit(10);
            CERTCertificate* held = CERT_FindCertByNickname(CERT_GetDefaultCertDB(), "Old Nick");
            if (held == nullptr) std::_Exit(11);
            if (store->Close()) std::_Exit(12);
            if (store->LastError() != kSecErrorBusy) std::_Exit(13);
            if (OpenNssPersonalStore(otherDatabase, error)) std::_Exit(14);
            if (error != kSecErrorBusy) std::_Exit(15);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
