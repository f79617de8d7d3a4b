// The proposal model on card content and candidate sets held in memory: rows, pairing,
// operations, check boxes, "Change" and the advanced view.

#include "app/ProposalModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ProposalTestKit.h"
#include "app/CardOperation.h"
#include "certs/CertificateDescription.h"
#include "certs/RenewalVerifier.h"
#include "support/CertFactory.h"

using namespace ProposalTest;
using ::testing::ElementsAre;

namespace {

// Expected in the old certificate column whenever a row has no decoded certificate to describe.
// That covers rows made from a bare public key and also a certificate object whose bytes do not
// parse.
const std::string kNoCertificateYet = "no certificate has been installed yet";
const std::string kNotFound = "newer certificate not found";
// The count comes first in this constructor, so the text is 36 dashes. The validity column shows
// it when a row has no new certificate.
const std::string kNoValidity(36, '-');
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Common ground for the model tests. A test fills card and renewed first, then builds a model from
// them, because the pairing asserted right after construction comes from what both held at that
// point. GoogleTest makes a new fixture object for each test, so nothing carries over.
class ProposalModelTest : public ::testing::Test {
  protected:
    // The assertions compare cell texts such as "delete and install" literally, so the language
    // has to be fixed before a model is built.
    void SetUp() override { UseEnglish(); }

    // Two renewals of one old certificate expiring at the same moment, ordered by
    // fingerprint.
    std::pair<X509*, X509*> TwoRenewals(EVP_PKEY* key) {
        // The clock is read once for both certificates. Two separate reads could fall in different
        // seconds and break the tie that the callers rely on.
        const time_t notAfter = time(nullptr) + 400 * 86400;
        X509* a = renewed.Add(MakeCertExpiringAt(key, notAfter, "A"));
        X509* b = renewed.Add(MakeCertExpiringAt(key, notAfter, "B"));
        // Fingerprints change from run to run because the dates follow the clock, so the order is
        // settled here. Callers can then treat the first of the pair as the one met first when
        // walking the renewed certificates by fingerprint.
        if (Fingerprint(a) > Fingerprint(b)) std::swap(a, b);
        return {a, b};
    }

    // Stands in for the card's content: objects are added under explicit handles, and those
    // handles later identify the rows.
    InMemoryCard card;
    // Takes over the certificates added to it and hands back plain pointers, which the tests use
    // for comparison without owning them.
    RenewedSet renewed;
};

}  // namespace

// A card row's choice has three forms: the old certificate's own fingerprint means keep, another
// fingerprint means replace, and an empty text means delete. This test covers the empty form,
// reached because the certificate is expired, has no renewal and carries only the signature usage.
TEST_F(ProposalModelTest, ExpiredSigningOnlyCertificateWithoutRenewalIsProposedForDeletion) {
    X509Ptr expired = MakeCert(EcKey(0), -400, -10, Ku::kDigitalSignature);
    card.AddCertificate(5, expired.get(), "sign", "01");
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());

    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.RowKind(0), ProposalRowKind::CardCertificate);
    EXPECT_EQ(model.RowKey(0).handle, 5u);
    EXPECT_EQ(model.CellText(0, kColumnOldCertificate), GetCertificateDescription(expired.get()));
    EXPECT_EQ(model.CellText(0, kColumnNewCertificate), kNotFound);
    EXPECT_EQ(model.CellText(0, kColumnValidity), kNoValidity);
    EXPECT_EQ(model.CellText(0, kColumnOperation), "delete");
    EXPECT_TRUE(model.IsChecked(0));
    // The entry must exist and be empty. A missing entry would make at() throw, so this also shows
    // that deletion is recorded rather than left out.
    EXPECT_EQ(model.CardChoices().at(5), "");
    EXPECT_TRUE(model.IsLink(0, kColumnOldCertificate));
    // With no new certificate there is nothing to open, so "newer certificate not found" is plain
    // text while the old certificate's cell stays a link.
    EXPECT_FALSE(model.IsLink(0, kColumnNewCertificate));
}

// An expired certificate is proposed for deletion only if its usages all fit within signature plus
// agreement, or all within signature plus non-repudiation. Agreement with non-repudiation fits
// neither pair, so it stays, although each of the two alone would go. A certificate without the
// key usage extension stays as well.
TEST_F(ProposalModelTest, DeletionFollowsTheKeyUsageOfTheExpiredCertificate) {
    const struct {
        const char* name;
        std::optional<unsigned> keyUsage;
        // Days from now to the end of validity, negative for an expired certificate. The last case
        // differs from the first only here: 10 instead of -10 turns the deletion off.
        int notAfterDays;
        bool deleted;
    } cases[] = {
        {"signature", Ku::kDigitalSignature, -10, true},
        {"signature+agreement", Ku::kDigitalSignature | Ku::kKeyAgreement, -10, true},
        {"agreement", Ku::kKeyAgreement, -10, true},
        {"signature+nonRepudiation", Ku::kDigitalSignature | Ku::kNonRepudiation, -10, true},
        {"nonRepudiation", Ku::kNonRepudiation, -10, true},
        {"agreement+nonRepudiation", Ku::kKeyAgreement | Ku::kNonRepudiation, -10, false},
        {"encipherment", Ku::kKeyEncipherment, -10, false},
        {"signature+encipherment", Ku::kDigitalSignature | Ku::kKeyEncipherment, -10, false},
        {"signature+decipherOnly", Ku::kDigitalSignature | Ku::kDecipherOnly, -10, false},
        {"no key usage", std::nullopt, -10, false},
        {"still valid", Ku::kDigitalSignature, 10, false},
    };
    CK_OBJECT_HANDLE handle = 1;
    for (const auto& c : cases) {
        // All cases share one key and one object ID, so the name passed as subject keeps the
        // certificates distinct. Identical certificates under the same ID would count as extra
        // copies, and those are proposed for deletion for another reason.
        X509Ptr certificate = MakeCert(EcKey(0), -400, c.notAfterDays, c.keyUsage, c.name);
        // Handles rise from 1 in table order and rows follow handle order, so row 0 is handle 1
        // and cases[row] below describes the right certificate.
        card.AddCertificate(handle++, certificate.get(), c.name, "01");
    }
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    // Certificates that are kept still get a row, so the count equals the whole table and not just
    // the deletions. It also guards the indexing of cases in the loop.
    ASSERT_EQ(model.RowCount(), std::size(cases));
    for (size_t row = 0; row < model.RowCount(); ++row) {
        SCOPED_TRACE(cases[row].name);
        EXPECT_EQ(model.CellText(row, kColumnOperation), cases[row].deleted ? "delete" : "");
        EXPECT_EQ(model.IsChecked(row), cases[row].deleted);
    }
}

TEST_F(ProposalModelTest, ExpiredEncryptionCertificateProposesNothing) {
    X509Ptr expired = MakeCert(EcKey(0), -400, -10, Ku::kKeyEncipherment);
    card.AddCertificate(5, expired.get(), "enc", "01");
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.CellText(0, kColumnOperation), "");
    EXPECT_FALSE(model.IsChecked(0));
    // The row's own fingerprint as its choice means "leave as it is", which is why no card
    // operation comes out of it.
    EXPECT_EQ(model.CardChoices().at(5), Fingerprint(expired.get()));
    EXPECT_TRUE(BuildCardOperations(model).empty());
}

// Old and new certificates are paired by public key. The second certificate in the set is just as
// valid and lasts just as long, so only its different key keeps it from being chosen.
TEST_F(ProposalModelTest, CardCertificateWithRenewalProposesDeleteAndInstall) {
    X509Ptr old = MakeCert(EcKey(0), -300, 30, Ku::kDigitalSignature);
    X509* renewal = renewed.Add(MakeCert(EcKey(0), -1, 400, Ku::kDigitalSignature));
    renewed.Add(MakeCert(EcKey(1), -1, 400, Ku::kDigitalSignature));  // another key
    card.AddCertificate(7, old.get(), "sign", "0a0b");
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());

    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.CellText(0, kColumnNewCertificate), GetCertificateDescription(renewal));
    EXPECT_EQ(model.CellText(0, kColumnValidity), GetValidityText(renewal));
    EXPECT_EQ(model.CellText(0, kColumnOperation), "delete and install");
    EXPECT_TRUE(model.IsChecked(0));
    EXPECT_TRUE(model.IsLink(0, kColumnNewCertificate));
    // The model hands back the very certificate held in the renewed set, so the comparison is by
    // pointer and not by content.
    EXPECT_EQ(model.ShownCertificate(0), renewal);
    EXPECT_EQ(model.RowChoice(0), Fingerprint(renewal));
}

TEST_F(ProposalModelTest, KeyWithoutCertificateAndValidRenewalProposesInstall) {
    X509* renewal = renewed.Add(MakeCert(EcKey(2), -1, 400, Ku::kDigitalSignature));
    card.AddPublicKey(9, EcKey(2), "key", "02");
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());

    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.RowKind(0), ProposalRowKind::CardKey);
    EXPECT_EQ(model.RowKey(0).handle, 9u);
    EXPECT_EQ(model.CellText(0, kColumnOldCertificate), kNoCertificateYet);
    EXPECT_FALSE(model.IsLink(0, kColumnOldCertificate));
    EXPECT_EQ(model.CellText(0, kColumnNewCertificate), GetCertificateDescription(renewal));
    EXPECT_EQ(model.CellText(0, kColumnOperation), "install");
    EXPECT_TRUE(model.IsChecked(0));
    // A key row has no old certificate, so there are no bytes to return and the result is empty.
    EXPECT_TRUE(model.OldCertificateDer(0).empty());
}

// Each of the four keys fails a different condition, so the single row left is the certificate's
// own. Handle 2 is covered by the certificate with handle 1, handle 3 has only a candidate that
// ended yesterday, handle 4 one that starts in two days, and handle 5 none.
TEST_F(ProposalModelTest, KeyRowsNeedAValidCandidateAndNoCertificateOfTheirKey) {
    X509Ptr onCard = MakeCert(EcKey(0), -300, 30);
    card.AddCertificate(1, onCard.get(), "cert", "01");
    card.AddPublicKey(2, EcKey(0), "has a certificate", "01");
    card.AddPublicKey(3, EcKey(1), "only expired", "02");
    card.AddPublicKey(4, EcKey(2), "only future", "03");
    card.AddPublicKey(5, EcKey(3), "nothing at all", "04");
    // This candidate is valid today, so the key with handle 2 would get a row if the certificate
    // on the card did not already cover it.
    renewed.Add(MakeCert(EcKey(0), -1, 400));
    renewed.Add(MakeCert(EcKey(1), -400, -1));
    renewed.Add(MakeCert(EcKey(2), 2, 400));
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.RowKey(0).handle, 1u);
}

// Both candidates are valid now and share the key, so the end date decides: 500 days beats 200.
// Fingerprint order plays no part unless the end dates are equal.
TEST_F(ProposalModelTest, KeyRowTakesTheCandidateExpiringLast) {
    X509* shorter = renewed.Add(MakeCert(EcKey(2), -1, 200, Ku::kDigitalSignature, "short"));
    X509* longer = renewed.Add(MakeCert(EcKey(2), -1, 500, Ku::kDigitalSignature, "long"));
    card.AddPublicKey(9, EcKey(2), "key", "02");
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.RowChoice(0), Fingerprint(longer));
    EXPECT_NE(model.RowChoice(0), Fingerprint(shorter));
}

// A later candidate replaces the best one only if it expires strictly later. With equal end dates
// the first in fingerprint order therefore stays, which keeps the proposal independent of the
// order in which certificates were added.
TEST_F(ProposalModelTest, KeyRowTieOnNotAfterKeepsTheFirstInFingerprintOrder) {
    const auto [first, second] = TwoRenewals(EcKey(2));
    card.AddPublicKey(9, EcKey(2), "key", "02");
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.RowChoice(0), Fingerprint(first));
}

// The two modes settle the same tie differently. A card row stops at the first renewal in
// fingerprint order, while a store row walks on and lets each further match overwrite the one
// before. Sharing one search between them would change one of the results.
TEST_F(ProposalModelTest, CardTakesTheFirstRenewalAndStoreTheLast) {
    X509Ptr old = MakeCert(EcKey(0), -300, 30);
    const auto [first, last] = TwoRenewals(EcKey(0));

    card.AddCertificate(3, old.get(), "cert", "01");
    const RenewalSource cardSource = card.Source();
    const ProposalModel cardModel(cardSource, renewed.Map());
    EXPECT_EQ(cardModel.RowChoice(0), Fingerprint(first));

    // The set holds plain pointers, so old must stay alive as long as the store model is used.
    const CertificateSet candidates{old.get()};
    const RenewalSource storeSource = RenewalSource::ForPersonalStore(candidates);
    const ProposalModel storeModel(storeSource, renewed.Map());
    ASSERT_EQ(storeModel.RowCount(), 1u);
    EXPECT_EQ(storeModel.RowKind(0), ProposalRowKind::StoreCertificate);
    EXPECT_EQ(storeModel.RowKey(0).certificate, old.get());
    EXPECT_EQ(storeModel.RowChoice(0), Fingerprint(last));
    // Store choices are keyed by the old certificate's fingerprint, since store rows have no
    // object handle to serve as a key.
    EXPECT_EQ(storeModel.StoreChoices().at(Fingerprint(old.get())), Fingerprint(last));
    EXPECT_EQ(storeModel.CellText(0, kColumnOperation), "delete and install");
    EXPECT_TRUE(storeModel.IsChecked(0));
}

// The same kind of certificate would be proposed for deletion on a card. A store row is only ever
// replaced by a renewal, so being expired and for signatures alone changes nothing here.
TEST_F(ProposalModelTest, StoreRowWithoutRenewalProposesNothing) {
    X509Ptr old = MakeCert(EcKey(0), -400, -10, Ku::kDigitalSignature);
    const CertificateSet candidates{old.get()};
    const RenewalSource source = RenewalSource::ForPersonalStore(candidates);
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.CellText(0, kColumnNewCertificate), kNotFound);
    EXPECT_EQ(model.CellText(0, kColumnValidity), kNoValidity);
    EXPECT_EQ(model.CellText(0, kColumnOperation), "");
    EXPECT_FALSE(model.IsChecked(0));
    // Without a renewal the store map has no entry at all, unlike the card map, which then records
    // the certificate's own fingerprint or an empty text.
    EXPECT_TRUE(model.StoreChoices().empty());
}

TEST_F(ProposalModelTest, CompressedAndUncompressedPointsOfOneKeyArePaired) {
    EvpPkeyPtr compressed = CompressedCopy(EcKey(4));
    X509Ptr old = MakeCert(compressed.get(), -300, 30);
    // The old certificate carries the 33-byte point, the renewal the 65-byte one.
    ASSERT_EQ(i2d_X509_PUBKEY(X509_get_X509_PUBKEY(old.get()), nullptr), 59);
    X509* renewal = renewed.Add(MakeCert(EcKey(4), -1, 400));
    // Both encodings have 26 bytes around the point: 26 + 33 = 59 and 26 + 65 = 91. The encoded
    // keys thus differ although the key is the same, and pairing by those bytes alone would miss
    // the renewal.
    ASSERT_EQ(i2d_X509_PUBKEY(X509_get_X509_PUBKEY(renewal), nullptr), 91);

    card.AddCertificate(1, old.get(), "cert", "01");
    card.AddPublicKey(2, compressed.get(), "same key", "01");
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 1u);  // the key has its certificate row
    EXPECT_EQ(model.RowChoice(0), Fingerprint(renewal));
}

// The operation text follows the row's choice and the tick is kept apart from it. Row 1 can even
// be ticked while it has nothing to do, and its text stays empty.
TEST_F(ProposalModelTest, TickingNeverChangesTheOperationText) {
    X509Ptr old = MakeCert(EcKey(0), -300, 30);
    renewed.Add(MakeCert(EcKey(0), -1, 400));
    X509Ptr encryption = MakeCert(EcKey(1), -400, -10, Ku::kKeyEncipherment);
    card.AddCertificate(1, old.get(), "cert", "01");
    card.AddCertificate(2, encryption.get(), "enc", "02");
    const RenewalSource source = card.Source();
    ProposalModel model(source, renewed.Map());

    model.SetChecked(0, false);
    model.SetChecked(1, true);
    EXPECT_FALSE(model.IsChecked(0));
    EXPECT_TRUE(model.IsChecked(1));
    EXPECT_EQ(model.CellText(0, kColumnOperation), "delete and install");
    EXPECT_EQ(model.CellText(1, kColumnOperation), "");
    model.SetChecked(0, true);
    EXPECT_EQ(model.CellText(0, kColumnOperation), "delete and install");
}

// One row of each kind: replace, delete and install. Each operation carries an old handle, a new
// certificate or both, and the missing half tells the kinds apart.
TEST_F(ProposalModelTest, UntickedRowsProduceNoOperation) {
    X509Ptr renewedOnCard = MakeCert(EcKey(0), -300, 30);
    X509Ptr expired = MakeCert(EcKey(1), -400, -10, Ku::kDigitalSignature);
    X509* forKey = renewed.Add(MakeCert(EcKey(2), -1, 400));
    X509* forCert = renewed.Add(MakeCert(EcKey(0), -1, 400));
    card.AddCertificate(10, renewedOnCard.get(), "replace", "0a");
    card.AddCertificate(11, expired.get(), "delete", "0b");
    card.AddPublicKey(12, EcKey(2), "install", "0c");
    const RenewalSource source = card.Source();
    ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 3u);

    std::vector<CardOperation> all = BuildCardOperations(model);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].oldHandle, 10u);
    EXPECT_EQ(all[0].newCertificate, forCert);
    EXPECT_EQ(all[0].label, "replace");
    EXPECT_EQ(all[0].id, "0a");
    EXPECT_EQ(all[1].oldHandle, 11u);
    // No new certificate means that the object is only deleted.
    EXPECT_EQ(all[1].newCertificate, nullptr);
    // The invalid handle marks an install with nothing to remove. The key object's own handle 12
    // must not appear here, or it would read as the object to delete.
    EXPECT_EQ(all[2].oldHandle, CK_INVALID_HANDLE);
    EXPECT_EQ(all[2].newCertificate, forKey);
    EXPECT_EQ(all[2].id, "0c");
    // Three operations give four texts, because a replacement counts as two tasks, with the
    // install listed before the delete.
    EXPECT_THAT(BuildCardTaskTexts(all),
                ElementsAre("Install new certificate: replace", "Delete old certificate: replace",
                            "Delete old certificate: delete", "Install new certificate: install"));

    for (size_t row = 0; row < model.RowCount(); ++row) {
        model.SetChecked(row, false);
        // Rows are unticked one after another and stay so: after row 0 two operations remain,
        // after row 1 one, after row 2 none, which is 2 - row.
        EXPECT_EQ(BuildCardOperations(model).size(), 2u - row) << row;
    }
    EXPECT_TRUE(BuildCardOperations(model).empty());
    // Unticking resets only the copy the operations are built from.
    EXPECT_EQ(model.CardChoices().at(10), Fingerprint(forCert));
    // An unticked certificate row falls back to its own fingerprint, meaning keep. An empty text
    // here would mean delete.
    EXPECT_EQ(model.TickedCardChoices().at(10), Fingerprint(renewedOnCard.get()));
    // On a key row the empty text means that nothing is installed, as there is no old certificate
    // to delete.
    EXPECT_EQ(model.TickedCardChoices().at(12), "");
}

// The automatic choice takes only real renewals, whereas "Change" offers whatever has the row's
// key, including an expired certificate and one that ends before the old one. Only the certificate
// of the other key is missing from the list.
TEST_F(ProposalModelTest, ChangeOffersEveryCertificateOfTheRowsKeyAndUpdatesTheRow) {
    X509Ptr old = MakeCert(EcKey(0), -300, 30);
    X509* expiredOne = renewed.Add(MakeCert(EcKey(0), -400, -5, Ku::kDigitalSignature, "X"));
    const auto [first, second] = TwoRenewals(EcKey(0));
    renewed.Add(MakeCert(EcKey(1), -1, 400));
    X509* shorter = renewed.Add(MakeCert(EcKey(0), -300, 20));  // not a renewal
    card.AddCertificate(1, old.get(), "cert", "01");
    const RenewalSource source = card.Source();
    ProposalModel model(source, renewed.Map());
    // The expired and the shorter certificate may come earlier in fingerprint order, yet they are
    // passed over because neither is a renewal.
    ASSERT_EQ(model.RowChoice(0), Fingerprint(first));

    std::vector<std::string> offered;
    for (const RenewalChoice& choice : model.ChangeCandidates(0)) {
        offered.push_back(choice.fingerprint);
        EXPECT_EQ(choice.description, GetCertificateDescription(choice.certificate));
        EXPECT_EQ(choice.validity, GetValidityText(choice.certificate));
    }
    std::vector<std::string> expected = {Fingerprint(expiredOne), Fingerprint(first),
                                         Fingerprint(second), Fingerprint(shorter)};
    // Candidates are offered in fingerprint order, and the fingerprints differ on each run, so the
    // expected list has to be sorted as well.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected);

    // The row is unticked first so that the check after the choice proves something: picking a
    // renewal ticks the row again.
    model.SetChecked(0, false);
    ASSERT_TRUE(model.ChooseRenewal(0, Fingerprint(second)));
    EXPECT_EQ(model.RowChoice(0), Fingerprint(second));
    EXPECT_EQ(model.CellText(0, kColumnNewCertificate), GetCertificateDescription(second));
    EXPECT_EQ(model.CellText(0, kColumnOperation), "delete and install");
    EXPECT_TRUE(model.IsChecked(0));

    // A certificate of another key, or no certificate at all, is not taken.
    EXPECT_FALSE(model.ChooseRenewal(0, std::string(40, '0')));
    // A refused choice returns false and leaves the earlier one in place.
    EXPECT_EQ(model.RowChoice(0), Fingerprint(second));
}

// The operation is found by comparing fingerprints, so a copy of the old certificate amounts to
// "keep". The row loses its tick and yields no operation, but the new certificate column still
// describes what was picked.
TEST_F(ProposalModelTest, ChoosingTheOldCertificateItselfMeansNoChange) {
    X509Ptr old = MakeCert(EcKey(0), -300, 30);
    renewed.Add(MakeCert(EcKey(0), -1, 400));
    // The repository also answers with the certificate that is on the card.
    X509* sameAsOld = renewed.Add(X509Ptr(X509_dup(old.get())));
    card.AddCertificate(1, old.get(), "cert", "01");
    const RenewalSource source = card.Source();
    ProposalModel model(source, renewed.Map());
    ASSERT_TRUE(model.ChooseRenewal(0, Fingerprint(sameAsOld)));
    EXPECT_EQ(model.CellText(0, kColumnOperation), "");
    EXPECT_FALSE(model.IsChecked(0));
    EXPECT_EQ(model.CellText(0, kColumnNewCertificate), GetCertificateDescription(sameAsOld));
    EXPECT_TRUE(BuildCardOperations(model).empty());
}

TEST_F(ProposalModelTest, ChangeInStoreModePicksAnotherRenewal) {
    X509Ptr old = MakeCert(EcKey(0), -300, 30);
    const auto [first, last] = TwoRenewals(EcKey(0));
    const CertificateSet candidates{old.get()};
    const RenewalSource source = RenewalSource::ForPersonalStore(candidates);
    ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.ChangeCandidates(0).size(), 2u);
    // A store row starts with the last renewal, so choosing the first one is a real change.
    ASSERT_TRUE(model.ChooseRenewal(0, Fingerprint(first)));
    EXPECT_EQ(model.StoreChoices().at(Fingerprint(old.get())), Fingerprint(first));
    EXPECT_EQ(model.CellText(0, kColumnNewCertificate), GetCertificateDescription(first));
    EXPECT_EQ(model.CellText(0, kColumnOperation), "delete and install");
}

TEST_F(ProposalModelTest, ColumnsOfTheTwoModesAndTheAdvancedView) {
    EXPECT_EQ(ProposalModel::ColumnHeading(kColumnCheck), "");
    EXPECT_EQ(ProposalModel::ColumnHeading(kColumnOldCertificate), "Old certificate");
    EXPECT_EQ(ProposalModel::ColumnHeading(kColumnNewCertificate), "New certificate");
    EXPECT_EQ(ProposalModel::ColumnHeading(kColumnValidity), "Validity of new certificate");
    EXPECT_EQ(ProposalModel::ColumnHeading(kColumnOperation), "Operation");
    EXPECT_EQ(ProposalModel::ColumnHeading(kColumnLabel), "Label");
    EXPECT_EQ(ProposalModel::ColumnHeading(kColumnIdentifier), "Identifier");
    EXPECT_EQ(ProposalModel::ColumnHeading(kColumnChange), "");

    X509Ptr old = MakeCert(EcKey(0), -300, 30);
    renewed.Add(MakeCert(EcKey(0), -1, 400));
    card.AddCertificate(1, old.get(), "my label", "c0ffee");
    const RenewalSource cardSource = card.Source();
    ProposalModel cardModel(cardSource, renewed.Map());
    // The numbers are column indexes. The advanced view adds label 5, identifier 6 and change 7 on
    // a card. A store row has neither label nor identifier, so only 7 is added there.
    EXPECT_THAT(cardModel.VisibleColumns(), ElementsAre(0, 1, 2, 3, 4));
    // Advanced cells stay empty, and are no links, while the view is off, even when they are asked
    // for directly.
    EXPECT_EQ(cardModel.CellText(0, kColumnLabel), "");
    EXPECT_FALSE(cardModel.IsLink(0, kColumnChange));
    cardModel.SetAdvancedView(true);
    EXPECT_THAT(cardModel.VisibleColumns(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
    EXPECT_EQ(cardModel.CellText(0, kColumnCheck), "");
    EXPECT_EQ(cardModel.CellText(0, kColumnLabel), "my label");
    EXPECT_EQ(cardModel.CellText(0, kColumnIdentifier), "c0ffee");
    EXPECT_EQ(cardModel.CellText(0, kColumnChange), "Change");
    EXPECT_TRUE(cardModel.IsLink(0, kColumnChange));
    EXPECT_FALSE(cardModel.IsLink(0, kColumnLabel));
    cardModel.SetAdvancedView(false);
    EXPECT_THAT(cardModel.VisibleColumns(), ElementsAre(0, 1, 2, 3, 4));

    const CertificateSet candidates{old.get()};
    const RenewalSource storeSource = RenewalSource::ForPersonalStore(candidates);
    ProposalModel storeModel(storeSource, renewed.Map());
    storeModel.SetAdvancedView(true);
    EXPECT_THAT(storeModel.VisibleColumns(), ElementsAre(0, 1, 2, 3, 4, 7));
    EXPECT_EQ(storeModel.CellText(0, kColumnChange), "Change");
    EXPECT_TRUE(storeModel.IsLink(0, kColumnChange));
    EXPECT_EQ(storeModel.CellText(0, kColumnLabel), "");
}

TEST_F(ProposalModelTest, LabelsThatAreNotUtf8AreShownWithReplacementCharacters) {
    X509Ptr old = MakeCert(EcKey(0), -300, 30);
    renewed.Add(MakeCert(EcKey(0), -1, 400));
    // Neither byte is valid where it stands: 0xE9 opens a three-byte UTF-8 sequence but a space
    // follows, and 0xFF never occurs in UTF-8. Each becomes one replacement character, and the
    // space between them survives.
    const std::string rawLabel = "caf\xE9 \xFF";
    card.AddCertificate(1, old.get(), rawLabel, "01");
    const RenewalSource source = card.Source();
    ProposalModel model(source, renewed.Map());
    model.SetAdvancedView(true);
    EXPECT_EQ(model.CellText(0, kColumnLabel), "caf" + kReplacement + " " + kReplacement);
    // The raw bytes are kept beside the shown text. Building the operation from the shown text
    // would write replacement characters to the card.
    EXPECT_EQ(model.RawLabel(0), rawLabel);

    const std::vector<CardOperation> operations = BuildCardOperations(model);
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_EQ(operations[0].label, rawLabel);  // written back as it was read
    EXPECT_THAT(BuildCardTaskTexts(operations),
                ElementsAre("Install new certificate: caf" + kReplacement + " " + kReplacement,
                            "Delete old certificate: caf" + kReplacement + " " + kReplacement));
}

// An object that cannot be decoded still gets a row, so that it is not silently dropped. With no
// readable certificate there is no link, no proposal and no key by which to find candidates.
TEST_F(ProposalModelTest, UndecodableCertificateObjectKeepsItsRowWithoutLink) {
    card.AddUndecodableCertificate(4, "broken", "01");
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 1u);
    EXPECT_EQ(model.CellText(0, kColumnOldCertificate), kNoCertificateYet);
    EXPECT_FALSE(model.IsLink(0, kColumnOldCertificate));
    EXPECT_EQ(model.CellText(0, kColumnOperation), "");
    EXPECT_FALSE(model.IsChecked(0));
    // The stored bytes are returned unchanged although they did not decode.
    EXPECT_EQ(model.OldCertificateDer(0), (ByteString{0x30, 0x03, 0x02, 0x01, 0x00}));
    EXPECT_TRUE(model.ChangeCandidates(0).empty());
}

// The key has the lowest handle, 1, and still comes last: certificates are listed first by rising
// handle, 3 then 20, and key rows follow.
TEST_F(ProposalModelTest, RowsFollowHandleOrderWithKeyRowsAfterCertificateRows) {
    X509Ptr a = MakeCert(EcKey(0), -300, 30);
    X509Ptr b = MakeCert(EcKey(1), -300, 30);
    renewed.Add(MakeCert(EcKey(2), -1, 400));
    card.AddPublicKey(1, EcKey(2), "key", "03");
    card.AddCertificate(20, a.get(), "a", "01");
    card.AddCertificate(3, b.get(), "b", "02");
    const RenewalSource source = card.Source();
    const ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 3u);
    EXPECT_EQ(model.RowKey(0).handle, 3u);
    EXPECT_EQ(model.RowKey(1).handle, 20u);
    EXPECT_EQ(model.RowKey(2).handle, 1u);
    EXPECT_EQ(model.FindRow(20), 1u);
    // An unknown handle gives the row count, here 3, so a caller must compare the result with
    // RowCount() before using it as an index.
    EXPECT_EQ(model.FindRow(99), 3u);
}

// A card key without a certificate takes only a certificate whose path verifies, from an
// accepted issuing CA. A foreign CA, or an accepted name whose CA certificate is not at hand,
// gives a row that tells the refusal and cannot be ticked.
TEST_F(ProposalModelTest, CardKeyRowsTakeOnlyCertificatesOfAnAcceptedIssuerAtHand) {
    using namespace TestSupport;
    EVP_PKEY* caKey = EcKey(20);
    EVP_PKEY* foreignKey = EcKey(21);
    const X509Ptr accepted = MakeCaCertificate("Ardenta Issuing CA 03", caKey);
    // This CA's name is on the accepted list, but its certificate is never given to the verifier,
    // so a path to it cannot be built.
    const X509Ptr otherAccepted = MakeCaCertificate("Ardenta Issuing CA 07", EcKey(22));
    const X509Ptr foreign = MakeCaCertificate("Nobody CA", foreignKey);
    // Issuer certificate and signing key are passed separately, and the new certificate names its
    // issuer's key through the authority key identifier.
    const auto issue = [](X509* issuer, EVP_PKEY* signer, EVP_PKEY* key) {
        CertOptions options;
        options.key = key;
        options.subject = CommonNames({"Card Newcomer"});
        options.issuerCertificate = issuer;
        options.issuerKey = signer;
        options.authorityKeyIdentifier = true;
        return MakeCertificate(options);
    };
    struct Case {
        const char* name;
        X509* issuer;
        EVP_PKEY* signer;
        bool proposed;
    };
    const Case cases[] = {
        {"accepted CA on the card", accepted.get(), caKey, true},
        {"foreign CA delivered with it", foreign.get(), foreignKey, false},
        {"accepted name, CA not at hand", otherAccepted.get(), EcKey(22), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The set and the card are local to each case. The local card hides the fixture's member,
        // so objects of one case cannot affect the next.
        RenewedSet delivered;
        X509* offered = delivered.Add(issue(c.issuer, c.signer, EcKey(23)));
        // The foreign CA certificate is delivered in every case, so in the second one the issuer
        // is at hand and it is the missing acceptance that leads to the refusal.
        X509* foreignCopy = delivered.Add(X509Ptr(X509_dup(foreign.get())));
        InMemoryCard card;
        card.AddCertificate(20, accepted.get(), "CA", "14");
        card.AddPublicKey(21, EcKey(23), "newcomer", "15");
        const RenewalSource source = card.Source();
        // The verifier gets the accepted issuer names, the CA certificate read from the card and
        // the delivered certificates. It is declared before the model, which receives its address,
        // and so outlives it.
        const RenewalVerifier verifier({"Ardenta Issuing CA 03", "Ardenta Issuing CA 07"},
                                       {card.content.GetCertificateObject(20)->certificate.get()},
                                       {offered, foreignCopy});
        ProposalModel model(source, delivered.Map(), &verifier);

        // The CA certificate on the card has a row of its own, so the key's row is looked up by
        // handle and checked against the count before use.
        const size_t row = model.FindRow(21);
        ASSERT_LT(row, model.RowCount());
        if (c.proposed) {
            EXPECT_EQ(model.Operation(row), RowOperation::Install);
            EXPECT_EQ(model.RowChoice(row), Fingerprint(offered));
            EXPECT_EQ(model.Refusal(row), RenewalRefusal::None);
        } else {
            // With a verifier, a key whose only candidate is refused keeps its row, so the reason
            // can be shown. The refused certificate is reported separately and never as the shown
            // one.
            EXPECT_EQ(model.Operation(row), RowOperation::None);
            EXPECT_FALSE(model.IsCheckable(row));
            EXPECT_EQ(model.RefusedCertificate(row), offered);
            EXPECT_NE(model.Refusal(row), RenewalRefusal::None);
            EXPECT_EQ(model.ShownCertificate(row), nullptr);
        }
        // "Change" never offers what the rule refuses.
        for (size_t other = 0; other < model.RowCount(); ++other) {
            for (const RenewalChoice& choice : model.ChangeCandidates(other)) {
                // The check covers the CA's row too, not only the key's. In the accepted case it
                // passes for any choice, so it matters only for the two refused ones.
                EXPECT_TRUE(c.proposed || choice.certificate != offered);
            }
        }
    }
}
