// The replacement algorithm on the in-memory store: provider upgrade, duplicates and
// injected failures.

#include <gtest/gtest.h>

#include <memory>

#include "InMemoryPersonalStore.h"
#include "StoresTestKit.h"
#include "certs/DerEncoding.h"
#include "certs/Fingerprint.h"
#include "stores/ProviderNames.h"
#include "stores/ReplaceCertificates.h"
#include "support/TestPki.h"

using namespace StoresTest;

namespace {

// Five RSA and two EC certificates; those of one algorithm are issued for one shared key, so each
// renewal here matches its old certificate's key. The smart pointers free the certificates when
// certs_ is deleted.
struct Certificates {
    X509Ptr oldRsa, signingRsa, nonRepudiationRsa, encryptionRsa, noKeyUsageRsa, oldEc, signingEc;
};

// Fills the record with fixed values and varies only the provider, so comparing whole records with
// == shows a change in any of its fields. Two calls with the same provider give equal records.
KeyProviderInfo OldInfo(const std::string& provider) {
    KeyProviderInfo info;
    info.containerName = "le-container-1";
    info.providerName = provider;
    info.providerType = kProvRsaFull;
    info.flags = 0x20;
    info.parameters = {{7, {1, 2, 3}, 0}};
    info.keySpec = kAtKeyExchange;
    return info;
}

class InMemoryReplaceTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite because making keys and certificates is slow; the tests only
    // read the results. Plain pointers are used so that TearDownTestSuite decides when the folder
    // and the certificates go.
    static void SetUpTestSuite() {
        folder_ = new TempFolder();
        CertificateMaker maker(folder_->path());
        const auto caKey = maker.Key("ca", KeyKind::Ec);
        const auto ca = maker.Ca("ca", caKey, "/CN=Test CA");
        const auto rsa = maker.Key("rsa");
        const auto ec = maker.Key("ec", KeyKind::Ec);
        certs_ = new Certificates;
        // Captures the maker and the CA by reference, which is fine as it is only called inside
        // this function. Old certificates get 30 days and renewals 400, so the two differ even
        // where the key and usage are the same.
        auto issue = [&](const char* name, const fs::path& key, int days, const char* usage) {
            return LoadCertificate(maker.Issue(name, key, "/CN=User", ca, caKey, days, usage));
        };
        certs_->oldRsa = issue("old-rsa", rsa, 30, "critical,digitalSignature,nonRepudiation");
        certs_->signingRsa = issue("sign-rsa", rsa, 400, "critical,digitalSignature");
        certs_->nonRepudiationRsa =
            issue("nr-rsa", rsa, 400, "critical,digitalSignature,nonRepudiation");
        certs_->encryptionRsa =
            issue("enc-rsa", rsa, 400, "critical,digitalSignature,keyEncipherment");
        certs_->noKeyUsageRsa = issue("noku-rsa", rsa, 400, "");
        certs_->oldEc = issue("old-ec", ec, 30, "critical,digitalSignature");
        certs_->signingEc = issue("sign-ec", ec, 400, "critical,digitalSignature");
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete folder_;
    }

    // Gives each test an empty store with no injected errors. Some tests also call it in their
    // middle to start again, which replaces content_ but leaves the events already captured in
    // reports_.
    void SetUp() override { content_ = std::make_shared<InMemoryStoreContent>(); }

    // Puts `old` into the store and replaces it by `renewed`.
    ReplacementMap ReplaceOne(X509* old, X509* renewed) {
        // The caller must have put `old` into content_ already, with the key record it wants;
        // nothing is added here. The first map finds the renewed certificate by its fingerprint,
        // the second says which old fingerprint it replaces. The result holds only the
        // replacements that were done.
        NewCertificateMap map{{GetCertificateFingerprint(renewed), renewed}};
        ReplacementMap chosen{{GetCertificateFingerprint(old), GetCertificateFingerprint(renewed)}};
        return ReplaceCertificatesInStore(chosen, map, InMemoryPersonalStoreOpener(content_));
    }
    // Gives nothing when the certificate is absent, when it is there more than once, and when its
    // single entry has no key record. A test that gets a value therefore also knows there is
    // exactly one copy.
    std::optional<KeyProviderInfo> InfoOf(X509* certificate) {
        auto found = content_->FindByFingerprint(GetCertificateFingerprint(certificate));
        if (found.size() != 1) return std::nullopt;
        return found.front()->keyProvider;
    }

    static TempFolder* folder_;
    static Certificates* certs_;
    std::shared_ptr<InMemoryStoreContent> content_;
    ReportCapture reports_;
};
TempFolder* InMemoryReplaceTest::folder_ = nullptr;
Certificates* InMemoryReplaceTest::certs_ = nullptr;

}  // namespace

// The renewed certificate takes the old one's key record unchanged, whatever its key usage.
TEST_F(InMemoryReplaceTest, RenewedCertificateKeepsTheOldKeyRecord) {
    // Two renewals with different key usage run through the same steps. The first allows signing
    // only, the second key encipherment as well, and both must end with the same record.
    for (X509* renewed : {certs_->signingRsa.get(), certs_->encryptionRsa.get()}) {
        SetUp();
        X509* old = certs_->oldRsa.get();
        content_->Add(CertificateDer(old), OldInfo(kMsStrongProvider));

        ASSERT_EQ(ReplaceOne(old, renewed).size(), 1u);

        EXPECT_TRUE(content_->FindByFingerprint(GetCertificateFingerprint(old)).empty());
        const auto info = InfoOf(renewed);
        ASSERT_TRUE(info.has_value());
        // Compares the complete record, including flags, parameters and key spec, and not just the
        // container name.
        EXPECT_EQ(*info, OldInfo(kMsStrongProvider));
    }
    // Checked after the loop, since reports_ gathers the events of both passes.
    EXPECT_TRUE(reports_.Events().empty());
}

TEST_F(InMemoryReplaceTest, DuplicateOldCertificateReplacesOnlyTheFirst) {
    X509* old = certs_->oldRsa.get();
    content_->Add(CertificateDer(old), OldInfo(kMsStrongProvider));
    // Both entries hold the same certificate and so share a fingerprint. The different container
    // name is what later tells which of the two was replaced.
    KeyProviderInfo second = OldInfo(kMsEnhancedProvider);
    second.containerName = "second";
    content_->Add(CertificateDer(old), second);

    EXPECT_EQ(ReplaceOne(old, certs_->encryptionRsa.get()).size(), 1u);

    const auto remaining = content_->FindByFingerprint(GetCertificateFingerprint(old));
    ASSERT_EQ(remaining.size(), 1u);
    // The entry added first, "le-container-1", was replaced and handed its record to the renewal;
    // "second" is still bound to the old certificate.
    EXPECT_EQ(remaining.front()->keyProvider->containerName, "second");
    EXPECT_EQ(InfoOf(certs_->encryptionRsa.get())->containerName, "le-container-1");
}

TEST_F(InMemoryReplaceTest, FailedAddKeepsTheOldCertificateAndCountsNothing) {
    X509* old = certs_->oldRsa.get();
    content_->Add(CertificateDer(old), OldInfo(kMsStrongProvider));
    // Errors are injected by fingerprint, so only adding the renewed certificate fails. The old
    // one must still be there afterwards, which holds only if the add comes before the delete.
    content_->addErrors[GetCertificateFingerprint(certs_->signingRsa.get())] = 5;

    EXPECT_TRUE(ReplaceOne(old, certs_->signingRsa.get()).empty());

    EXPECT_EQ(content_->entries.size(), 1u);
    EXPECT_EQ(content_->FindByFingerprint(GetCertificateFingerprint(old)).size(), 1u);
    EXPECT_EQ(reports_.Events(), std::vector<std::string>{"error store error: 5 (EIO)"});
    ASSERT_EQ(reports_.Boxes().size(), 1u);
    EXPECT_EQ(reports_.Boxes()[0].icon, MessageIcon::Error);
}

TEST_F(InMemoryReplaceTest, FailedDeleteWarnsKeepsBothAndCounts) {
    X509* old = certs_->oldRsa.get();
    content_->Add(CertificateDer(old), OldInfo(kMsStrongProvider));
    // The add has already succeeded when the delete fails with 13, so the store ends with two
    // entries. The renewal is usable, hence it counts as done and the report is a warning instead
    // of an error.
    content_->deleteErrors[GetCertificateFingerprint(old)] = 13;

    const ReplacementMap done = ReplaceOne(old, certs_->signingRsa.get());

    EXPECT_EQ(done.size(), 1u);
    EXPECT_EQ(content_->entries.size(), 2u);
    EXPECT_EQ(reports_.Events(), std::vector<std::string>{"warning store error: 13 (EACCES)"});
    ASSERT_EQ(reports_.Boxes().size(), 1u);
    EXPECT_EQ(reports_.Boxes()[0].icon, MessageIcon::Warning);
}

TEST_F(InMemoryReplaceTest, StoreThatDoesNotOpenDoesNothing) {
    // Fails the open itself, before any certificate is looked up. That is why the store can stay
    // empty here and the event says "open error" and not "store error".
    content_->openError = 2;
    EXPECT_TRUE(ReplaceOne(certs_->oldRsa.get(), certs_->signingRsa.get()).empty());
    EXPECT_EQ(reports_.Events(), std::vector<std::string>{"error open error: 2 (ENOENT)"});
    EXPECT_EQ(reports_.Boxes().size(), 1u);
}

TEST_F(InMemoryReplaceTest, MissingPiecesAreReportedOrSkipped) {
    X509* old = certs_->oldRsa.get();
    X509* oldEc = certs_->oldEc.get();
    content_->Add(CertificateDer(old), OldInfo(kMsStrongProvider));
    content_->Add(CertificateDer(oldEc), std::nullopt);  // no key-provider record
    X509* renewed = certs_->signingRsa.get();
    NewCertificateMap map{{GetCertificateFingerprint(renewed), renewed}};
    // Four requests, none of which can succeed. The key that is not hex and the missing renewed
    // certificate are passed over without a word; the entry without a key record and the
    // fingerprint that is not in the store give one error each.
    ReplacementMap chosen{
        {"zz" + std::string(38, '0'), GetCertificateFingerprint(renewed)},  // not hex: skipped
        {GetCertificateFingerprint(old), std::string(40, 'a')},             // renewed missing
        {GetCertificateFingerprint(oldEc), GetCertificateFingerprint(renewed)},
        {std::string(40, '0'), GetCertificateFingerprint(renewed)},  // not in the store
    };

    EXPECT_TRUE(
        ReplaceCertificatesInStore(chosen, map, InMemoryPersonalStoreOpener(content_)).empty());

    EXPECT_EQ(content_->entries.size(), 2u);
    // Going through a signed 32-bit value gives the number as it is printed in the event, also
    // where long has 64 bits.
    const long notFound = static_cast<int32_t>(kInMemoryNotFound);
    EXPECT_EQ(reports_.Events(),
              (std::vector<std::string>{"error store error: " + std::to_string(notFound),
                                        "error store error: " + std::to_string(notFound)}));
}

TEST_F(InMemoryReplaceTest, TwoReplacementsInAscendingOrder) {
    content_->Add(CertificateDer(certs_->oldRsa.get()), OldInfo(kMsEnhancedProvider));
    content_->Add(CertificateDer(certs_->oldEc.get()), OldInfo("Other Provider"));
    X509* a = certs_->encryptionRsa.get();
    X509* b = certs_->signingEc.get();
    NewCertificateMap map{{GetCertificateFingerprint(a), a}, {GetCertificateFingerprint(b), b}};
    ReplacementMap chosen{
        {GetCertificateFingerprint(certs_->oldRsa.get()), GetCertificateFingerprint(a)},
        {GetCertificateFingerprint(certs_->oldEc.get()), GetCertificateFingerprint(b)}};

    // Equality with `chosen` means that both requests were carried out and that the result pairs
    // each old fingerprint with its own renewal.
    EXPECT_EQ(ReplaceCertificatesInStore(chosen, map, InMemoryPersonalStoreOpener(content_)),
              chosen);
    ASSERT_EQ(content_->entries.size(), 2u);
    // Each renewal must take the record of its own predecessor; different provider names would
    // show a mix-up between the two.
    EXPECT_EQ(InfoOf(a)->providerName, kMsEnhancedProvider);
    EXPECT_EQ(InfoOf(b)->providerName, "Other Provider");
}

// Only the last Windows name is compared for each value of the flag: true ends with the plain
// name, false with the "(Prototype)" one. The NSS list is compared in full, order included.
TEST(ProviderNamesTest, WindowsAndNssNames) {
    EXPECT_EQ(WindowsSoftwareProviderNames(true).back(),
              "Microsoft Enhanced RSA and AES Cryptographic Provider");
    EXPECT_EQ(WindowsSoftwareProviderNames(false).back(),
              "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)");
    EXPECT_EQ(NssSoftwareProviderNames(),
              (std::vector<std::string>{"NSS Certificate DB", "NSS FIPS 140-2 Certificate DB"}));
}

// The path's CA certificates follow a renewal that went in: a refused one costs the renewal
// nothing and is told as a warning; one already held is not added twice; a failed renewal
// brings none.
TEST_F(InMemoryReplaceTest, PathAuthoritiesFollowOnlyADoneRenewalAndNeverFailIt) {
    const TestSupport::TestPki pki;
    X509* old = certs_->oldRsa.get();
    X509* renewed = certs_->signingRsa.get();
    const std::string oldFingerprint = GetCertificateFingerprint(old);
    const std::string newFingerprint = GetCertificateFingerprint(renewed);
    const std::string heldFingerprint = GetCertificateFingerprint(pki.issuing.get());
    const std::string refusedFingerprint = GetCertificateFingerprint(pki.otherIssuing.get());
    // Reads content_ at the time of the call, so the second use below works on the fresh store
    // that SetUp made. The refused authority stands first in the list, which shows that its
    // failure does not undo the renewal.
    const auto apply = [&] {
        return ApplyStoreReplacements(
            {{oldFingerprint, newFingerprint}}, {{newFingerprint, renewed}},
            InMemoryPersonalStoreOpener(content_), nullptr,
            {{oldFingerprint, {pki.otherIssuing.get(), pki.issuing.get(), pki.root.get()}}});
    };

    content_->Add(CertificateDer(old), OldInfo(kMsStrongProvider));
    // The issuing CA is already held before the renewal, so a second add would give two matches
    // below instead of one.
    content_->Add(CertificateDer(pki.issuing.get()), std::nullopt);
    content_->addErrors[refusedFingerprint] = kInMemoryInvalidContext;
    EXPECT_TRUE(apply().at(oldFingerprint).done);
    EXPECT_EQ(content_->FindByFingerprint(heldFingerprint).size(), 1u);
    EXPECT_TRUE(content_->FindByFingerprint(refusedFingerprint).empty());
    // The root is in the path that was passed but must not reach the store.
    EXPECT_TRUE(content_->FindByFingerprint(GetCertificateFingerprint(pki.root.get())).empty());
    const std::vector<std::string> events = reports_.Events();
    // Exactly one event: the refused CA is reported, while the held one and the root are passed
    // over silently.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events.front().find(TestSupport::TestPki::kOtherIssuingName), std::string::npos)
        << events.front();

    // A renewal that does not go in brings no CA certificate either.
    SetUp();
    content_->Add(CertificateDer(old), OldInfo(kMsStrongProvider));
    // Now the renewal itself is refused. The issuing CA was not added beforehand this time, so its
    // absence below shows that no authority was brought in.
    content_->addErrors[newFingerprint] = kInMemoryInvalidContext;
    EXPECT_FALSE(apply().at(oldFingerprint).done);
    EXPECT_TRUE(content_->FindByFingerprint(refusedFingerprint).empty());
    EXPECT_TRUE(content_->FindByFingerprint(heldFingerprint).empty());
}
