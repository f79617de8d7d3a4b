// Proposals for tokens prepared with pkcs11-tool on SoftHSM2 and read by the token layer.

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <map>

#include "ProposalTestKit.h"
#include "SoftHsmCard.h"
#include "app/CardOperation.h"
#include "app/ProposalModel.h"
#include "app/PublicKeyGroups.h"
#include "certs/CertificateDescription.h"

using namespace ProposalTest;

namespace {

class SoftHsmProposalTest : public ::testing::Test {
  protected:
    void SetUp() override { UseEnglish(); }

    // Finds the row by the handle, so tests do not depend on row order. EXPECT_LT is used because
    // the fatal ASSERT macros cannot be used in a function that returns a value; a failed lookup
    // is reported, yet the row is still returned.
    size_t RowOf(const ProposalModel& model, CK_OBJECT_HANDLE handle) {
        const size_t row = model.FindRow(handle);
        EXPECT_LT(row, model.RowCount());
        return row;
    }

    // GoogleTest builds a new fixture for each test, so every test starts with its own token and
    // an empty set of renewals.
    SoftHsmCard card;
    RenewedSet renewed;
};

}  // namespace

// Two expired certificates differ in key usage, and neither has a renewal. The signing one is
// proposed for deletion and ticked; the encryption one is listed with no operation and no tick.
TEST_F(SoftHsmProposalTest, ExpiredCertificatesWithoutRenewal) {
    X509Ptr signing = MakeCert(EcKey(0), -400, -10, Ku::kDigitalSignature, "Signer");
    X509Ptr encryption = MakeCert(EcKey(1), -400, -10, Ku::kKeyEncipherment, "Encrypter");
    card.WriteCertificate(signing.get(), "01", "signing");
    card.WriteCertificate(encryption.get(), "02", "encryption");
    // Open reads the content once, so both certificates have to be written before it.
    card.Open();
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 2u);

    const size_t signingRow = RowOf(model, card.CertificateHandle("signing"));
    EXPECT_EQ(model.CellText(signingRow, kColumnOldCertificate),
              GetCertificateDescription(signing.get()));
    EXPECT_EQ(model.CellText(signingRow, kColumnNewCertificate), "newer certificate not found");
    EXPECT_EQ(model.CellText(signingRow, kColumnOperation), "delete");
    EXPECT_TRUE(model.IsChecked(signingRow));

    const size_t encryptionRow = RowOf(model, card.CertificateHandle("encryption"));
    EXPECT_EQ(model.CellText(encryptionRow, kColumnNewCertificate), "newer certificate not found");
    EXPECT_EQ(model.CellText(encryptionRow, kColumnOperation), "");
    EXPECT_FALSE(model.IsChecked(encryptionRow));

    // Two rows but one operation: the unticked encryption row adds none. A null new certificate
    // marks a deletion with nothing to install.
    const std::vector<CardOperation> operations = BuildCardOperations(model);
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_EQ(operations[0].oldHandle, card.CertificateHandle("signing"));
    EXPECT_EQ(operations[0].newCertificate, nullptr);
}

// The card holds only a public key here, so the row stands for the key itself, and the renewal
// made for the same RSA key is matched to it.
TEST_F(SoftHsmProposalTest, KeyWithoutCertificateAndValidRenewalProposesInstall) {
    X509* renewal = renewed.Add(MakeCert(RsaKey(0), -1, 400, Ku::kDigitalSignature, "Renewed"));
    card.WritePublicKey(RsaKey(0), "0a0b", "key without certificate");
    card.Open();
    // Makes sure the token layer really read the key before the rows are judged.
    ASSERT_EQ(card.Content().publicKeys.size(), 1u);
    const RenewalSource source = card.Source();
    ProposalModel model(source, renewed.Map());

    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.RowKind(0), ProposalRowKind::CardKey);
    EXPECT_EQ(model.CellText(0, kColumnOldCertificate), "no certificate has been installed yet");
    EXPECT_EQ(model.CellText(0, kColumnNewCertificate), GetCertificateDescription(renewal));
    EXPECT_EQ(model.CellText(0, kColumnValidity), GetValidityText(renewal));
    EXPECT_EQ(model.CellText(0, kColumnOperation), "install");
    EXPECT_TRUE(model.IsChecked(0));
    // The label and identifier are checked with the advanced view on; the identifier cell shows
    // the same hex text, 0a0b, that was given to pkcs11-tool.
    model.SetAdvancedView(true);
    EXPECT_EQ(model.CellText(0, kColumnLabel), "key without certificate");
    EXPECT_EQ(model.CellText(0, kColumnIdentifier), "0a0b");
}

// Both renewals have the same key and the same validity offsets, which leaves the fingerprint to
// decide: the card takes the smaller one and the personal store the larger.
TEST_F(SoftHsmProposalTest, TwoRenewalsCardTakesTheFirstStoreTheLast) {
    X509Ptr old = MakeCert(EcKey(0), -300, 30, Ku::kDigitalSignature, "Old");
    X509* a = renewed.Add(MakeCert(EcKey(0), -1, 400, Ku::kDigitalSignature, "A"));
    X509* b = renewed.Add(MakeCert(EcKey(0), -1, 400, Ku::kDigitalSignature, "B"));
    // Only the raw pointers change places; `renewed` still owns both certificates. From here on
    // `a` has the smaller fingerprint, whatever its subject name says.
    if (Fingerprint(a) > Fingerprint(b)) std::swap(a, b);
    card.WriteCertificate(old.get(), "01", "old");
    card.Open();

    const RenewalSource cardSource = card.Source();
    const ProposalModel cardModel(cardSource, renewed.Map());
    ASSERT_EQ(cardModel.RowCount(), 1u);
    EXPECT_EQ(cardModel.RowChoice(0), Fingerprint(a));
    EXPECT_EQ(cardModel.CellText(0, kColumnOperation), "delete and install");

    // The same certificate as a candidate of the personal store.
    const CertificateSet candidates{card.Content().certificates.begin()->second.certificate.get()};
    // The candidate set borrows the certificate that the card content owns, so card and store
    // judge the very same object against the same renewals.
    const RenewalSource storeSource = RenewalSource::ForPersonalStore(candidates);
    const ProposalModel storeModel(storeSource, renewed.Map());
    ASSERT_EQ(storeModel.RowCount(), 1u);
    EXPECT_EQ(storeModel.RowChoice(0), Fingerprint(b));
}

// Of three renewals for one key, those ending at 100 and 700 are already valid and the one ending
// at 900 is not, so the choice falls on 700.
TEST_F(SoftHsmProposalTest, TwoCandidatesForAKeyTheLaterExpiryWins) {
    renewed.Add(MakeCert(EcKey(3), -1, 100, Ku::kDigitalSignature, "Sooner"));
    X509* later = renewed.Add(MakeCert(EcKey(3), -1, 700, Ku::kDigitalSignature, "Later"));
    // Starts at 3, after the present, and ends last of all: a choice made by expiry alone would
    // pick this one.
    renewed.Add(MakeCert(EcKey(3), 3, 900, Ku::kDigitalSignature, "Not yet valid"));
    card.WritePublicKey(EcKey(3), "03", "ec key");
    card.Open();
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.RowChoice(0), Fingerprint(later));
    // All three remain on offer for a change by hand, including the one that is not yet valid.
    EXPECT_EQ(model.ChangeCandidates(0).size(), 3u);
}

// The certificate and the public key share the key pair and the ID 01, so the pair must give one
// row, and that row belongs to the certificate.
TEST_F(SoftHsmProposalTest, AKeyWhoseCertificateIsOnTheCardGetsNoRowOfItsOwn) {
    X509Ptr old = MakeCert(EcKey(0), -300, 30, Ku::kDigitalSignature, "Old");
    renewed.Add(MakeCert(EcKey(0), -1, 400, Ku::kDigitalSignature, "New"));
    card.WriteCertificate(old.get(), "01", "certificate");
    card.WritePublicKey(EcKey(0), "01", "its key");
    card.Open();
    // Proves that the key was read, so the single row below cannot come from a missing key object.
    ASSERT_EQ(card.Content().publicKeys.size(), 1u);
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.RowKind(0), ProposalRowKind::CardCertificate);
}

// The key a card holds and the key a certificate names give the same grouping text for
// every key type the card can hold, so that certificates meet their card keys by lookup.
TEST_F(SoftHsmProposalTest, EveryCardKeyTypeHasTheGroupingTextOfItsCertificate) {
    EvpPkeyPtr p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    ASSERT_TRUE(p384);
    // The same P-256 key, its curve written out as explicit parameters.
    EvpPkeyPtr explicitCurve(EVP_PKEY_dup(EcKey(4)));
    ASSERT_TRUE(explicitCurve);
    // The encoding is changed on a duplicate because EcKey(4) hands out a shared key that other
    // users of it would see altered. OpenSSL returns 1 on success.
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(explicitCurve.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                             OSSL_PKEY_EC_ENCODING_EXPLICIT),
              1);
    // The table borrows its keys; `p384` and `explicitCurve` own theirs until the end of the test.
    const struct {
        const char* id;
        EVP_PKEY* key;
    } cases[] = {
        {"01", RsaKey(2)}, {"02", EcKey(2)}, {"03", p384.get()}, {"04", explicitCurve.get()}};
    std::map<std::string, std::string> expected;  // ID -> the certificate's text
    for (const auto& c : cases) {
        card.WritePublicKey(c.key, c.id, std::string("key ") + c.id);
        const X509Ptr certificate = MakeCert(c.key, -1, 30);
        expected[c.id] = CanonicalPublicKey(certificate.get()).value_or("");
        // An empty text stands for a failed conversion. Without this check, a failure on both
        // sides would compare as equal.
        EXPECT_FALSE(expected[c.id].empty()) << c.id;
    }
    card.Open();
    std::map<std::string, std::string> read;
    for (const auto& [handle, key] : card.Content().publicKeys) {
        // Stops the test before the null key would be dereferenced on the next line.
        ASSERT_TRUE(key.publicKey) << key.id;
        read[key.id] = CanonicalPublicKey(key.publicKey.get()).value_or("");
    }
    // Comparing whole maps by ID makes the order of the handles irrelevant, and a key missing from
    // the token fails the test as well as a differing text.
    EXPECT_EQ(read, expected);
}
