/*
 * Checks how copies of renewed card certificates are removed from the personal store. Most tests
 * fill an in-memory store, run the cleanup with a map keyed by the replaced certificates'
 * fingerprints, and then compare what is left in the store, the logged events and the messages
 * given to the scripted interface. The last test opens a real NSS store at a path that does not
 * exist.
 */
#include "WorkflowFixture.h"
#include "app/CardCleanup.h"
#include "certs/Fingerprint.h"
#include "stores/NssPersonalStore.h"
#include "support/TempDir.h"

using namespace TestSupport;

namespace {

const std::string kCardProvider = "My Card Token";
const Message kReinsert{"Please, remove the token, and insert it again!", MessageIcon::Information};

class CardCleanupTest : public WorkflowTest {
  protected:
    // The index picks both the key and the common name, so different indexes give certificates
    // with different fingerprints, while the same index keeps its key and name.
    X509Ptr Certificate(size_t index) {
        return IssueUserCertificate(AcceptedAuthority(), GetTestKey(KeyType::EcP256, 80 + index),
                                    "Card User " + std::to_string(index), 300, 20);
    }

    // Runs the cleanup against the fixture's store and interface; `reinsert` decides whether the
    // advice to insert the token again is expected at the end.
    void Clean(const RenewedFingerprintMap& renewedFingerprints, bool reinsert) {
        RemoveCardCertificateCopies(renewedFingerprints, reinsert, kCardProvider,
                                    InMemoryPersonalStoreOpener(store), ui);
    }
};

}  // namespace

// Copies whose key the store names under the card's provider go; others stay and are
// logged; unknown fingerprints are skipped.
TEST_F(CardCleanupTest, RemovesOnlyTheCardsCopiesOfReplacedCertificates) {
    X509Ptr cardCopy = Certificate(0);
    X509Ptr otherProvider = Certificate(1);
    X509Ptr withoutKey = Certificate(2);
    X509Ptr notReplaced = Certificate(3);
    AddToStore(cardCopy.get(), kCardProvider);
    AddToStore(cardCopy.get(), kCardProvider);  // a second copy of the same certificate
    AddToStore(otherProvider.get(), "NSS Certificate DB");
    // No provider at all, as for a certificate whose key the store does not know: it stays and is
    // logged as a warning, whereas a foreign provider is logged as information.
    AddToStore(withoutKey.get(), std::nullopt);
    AddToStore(notReplaced.get(), kCardProvider);
    const std::string fpCard = GetCertificateFingerprint(cardCopy.get());
    const std::string fpOther = GetCertificateFingerprint(otherProvider.get());
    const std::string fpNoKey = GetCertificateFingerprint(withoutKey.get());

    // The values n1 to n5 are mere placeholders; the certificates are looked up by the keys. The
    // last two keys are no fingerprints and must leave no event behind.
    Clean({{fpCard, "n1"}, {fpOther, "n2"}, {fpNoKey, "n3"}, {"not hex", "n4"}, {"", "n5"}}, true);

    // Empty means that both copies added above are gone, not just the first one found.
    EXPECT_TRUE(store->FindByFingerprint(fpCard).empty());
    EXPECT_EQ(store->FindByFingerprint(fpOther).size(), 1u);
    EXPECT_EQ(store->FindByFingerprint(fpNoKey).size(), 1u);
    // This one lies under the card's provider too, but its fingerprint is not in the map, so it
    // stays.
    EXPECT_EQ(store->FindByFingerprint(GetCertificateFingerprint(notReplaced.get())).size(), 1u);
    EXPECT_EQ(
        EventTexts("warning"),
        std::vector<std::string>{"No key prov info prop for cert with fingerprint " + fpNoKey});
    EXPECT_EQ(EventTexts("information"),
              std::vector<std::string>{"Unexpected prov name (NSS Certificate DB) for cert with "
                                       "fingerprint " +
                                       fpOther});
    EXPECT_EQ(ui.messages, std::vector<Message>{kReinsert});
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(CardCleanupTest, NothingReplacedAndNothingChangedShowsNothing) {
    X509Ptr cardCopy = Certificate(0);
    AddToStore(cardCopy.get(), kCardProvider);

    Clean({}, false);

    EXPECT_EQ(store->entries.size(), 1u);
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_TRUE(events.Events().empty());
}

// With nothing replaced there are no copies to look for: the store, and with it a password
// prompt, stays closed; the advice still follows.
TEST_F(CardCleanupTest, NothingReplacedOpensNoStore) {
    int opens = 0;
    RemoveCardCertificateCopies(
        {}, true, kCardProvider,
        [&](long& error) {
            ++opens;
            return InMemoryPersonalStoreOpener(store)(error);
        },
        ui);
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(ui.messages, std::vector<Message>{kReinsert});
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(CardCleanupTest, FailuresAreReportedAndTheAdviceStillFollows) {
    X509Ptr cardCopy = Certificate(0);
    X509Ptr second = Certificate(1);
    AddToStore(cardCopy.get(), kCardProvider);
    AddToStore(second.get(), kCardProvider);
    const std::string fpCard = GetCertificateFingerprint(cardCopy.get());
    const std::string fpSecond = GetCertificateFingerprint(second.get());
    // Makes the deletion of this one certificate fail. The other must still be removed, and the
    // user gets one error followed by the advice.
    store->deleteErrors[fpCard] = kInMemoryInvalidContext;

    Clean({{fpCard, "n1"}, {fpSecond, "n2"}}, true);

    EXPECT_EQ(store->FindByFingerprint(fpCard).size(), 1u);
    EXPECT_TRUE(store->FindByFingerprint(fpSecond).empty());
    EXPECT_EQ(EventTexts("error"), std::vector<std::string>{"store error: -2147024809"});
    // Told through the front end's interface, never a platform message box.
    EXPECT_TRUE(boxes.boxes.empty());
    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(ui.messages[0].icon, MessageIcon::Error);
    EXPECT_EQ(ui.messages[1], kReinsert);

    // Now the store cannot even be opened. The interface is replaced to start with no messages,
    // but the captured events carry on from the first part, which is why just the last error is
    // compared.
    store->openError = kInMemoryInvalidContext;
    ui = ScriptedInterface{};
    Clean({{fpCard, "n1"}}, true);
    EXPECT_EQ(EventTexts("error").back(), "open error: -2147024809");
    EXPECT_TRUE(boxes.boxes.empty());
    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(ui.messages[0].icon, MessageIcon::Error);
    EXPECT_EQ(ui.messages[1], kReinsert);
}

// A machine without a personal store has no copies to tidy: nothing needs the database, so
// no event and no box, and the advice still follows.
TEST_F(CardCleanupTest, MissingNssDatabaseIsNotAnError) {
    TempDir home;
    // The temporary folder exists but this name inside it is never created, so the opener meets a
    // missing database and not an unreadable one.
    const std::string missing = (home.path() / "no-such-nssdb").string();
    RemoveCardCertificateCopies(
        {{std::string(40, 'a'), std::string(40, 'b')}}, true, kCardProvider,
        [&](long& error) { return OpenNssPersonalStore(missing, error); }, ui);
    EXPECT_TRUE(EventTexts("warning").empty());
    EXPECT_TRUE(EventTexts("error").empty());
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(ui.messages, std::vector<Message>{kReinsert});
}
