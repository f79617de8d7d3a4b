// Applying the proposals on a SoftHSM2 token: the operations run on the worker thread the
// user interface provides, failures come from the fault-injecting module.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "CardAuthorities.h"
#include "CardJournal.h"
#include "ProposalTestKit.h"
#include "ScriptedUserInterface.h"
#include "SoftHsmCard.h"
#include "app/ApplyRenewal.h"
#include "app/ProposalModel.h"
#include "certs/DerEncoding.h"
#include "certs/Fingerprint.h"
#include "certs/RenewalVerifier.h"
#include "common/FailureReason.h"
#include "common/Format.h"
#include "pkcs11/AttributeBytes.h"
#include "support/CertFactory.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "token/EventCapture.h"

using namespace ProposalTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using Event = ProgressEvent;

class CardApplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UseEnglish();
        setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_STATE_HOME"); }

    // The entries the journal holds now.
    size_t JournalEntries() const {
        const std::filesystem::path folder = state.path() / "certrefresh";
        if (!std::filesystem::exists(folder)) return 0;
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                 std::filesystem::directory_iterator()));
    }

    // The old certificate "Signing key" (ID a1b2) and its renewal.
    void PrepareRenewal(SoftHsmCard& card) {
        old = MakeCert(EcKey(0), -300, 20, Ku::kDigitalSignature, "Old");
        renewal = renewed.Add(MakeCert(EcKey(0), -1, 400, Ku::kDigitalSignature, "New"));
        card.WriteCertificate(old.get(), "a1b2", "Signing key");
        card.Open();
    }

    // Builds the model, lets `prepare` change it, and applies it through the renew step.
    ApplyStatus Apply(SoftHsmCard& card,
                      const std::function<void(ProposalModel&)>& prepare = nullptr) {
        const RenewalSource source = card.Source();
        ProposalModel model(source, renewed.Map());
        if (prepare) prepare(model);
        ApplyStatus status = ApplyStatus::NothingToDo;
        ui.RunRenewStep(model, [&] {
            status = ApplyRenewal(model, source, renewed.Map(), ui, outcome);
            return status;
        });
        return status;
    }

    std::vector<std::string> CallsOf(const SoftHsmCard& card, const std::string& function) {
        std::vector<std::string> names;
        for (const auto& call : card.Faults().GetCalls()) {
            if (call.function == function) names.push_back(call.function);
        }
        return names;
    }

    RenewedSet renewed;
    X509Ptr old;
    X509* renewal = nullptr;
    ScriptedUserInterface ui;
    RenewalOutcome outcome;
    EventCapture events;
    TestSupport::TempDir state{"certrefresh-state"};
};

}  // namespace

TEST_F(CardApplyTest, DeleteAndInstallReplacesTheCertificateUnderTheOldIdAndLabel) {
    SoftHsmCard card;
    PrepareRenewal(card);
    X509* oldOnCard = card.Content().certificates.begin()->second.certificate.get();

    EXPECT_EQ(Apply(card), ApplyStatus::Applied);

    ASSERT_EQ(ui.taskRuns.size(), 1u);
    const TaskRun& run = ui.taskRuns[0];
    EXPECT_EQ(run.title, "Renew certificates");
    EXPECT_THAT(run.tasks, ElementsAre("Install new certificate: Signing key",
                                       "Delete old certificate: Signing key"));
    EXPECT_THAT(run.events, ElementsAre(Event::Started(), Event::Task(0), Event::Ended(0, true),
                                        Event::Task(1), Event::Ended(1, true), Event::Finished()));
    EXPECT_TRUE(run.allEventsOnWorker);

    EXPECT_THAT(outcome.processedCertificates, ElementsAre(oldOnCard));
    EXPECT_EQ(outcome.renewedFingerprints,
              (RenewedFingerprintMap{{Fingerprint(old.get()), Fingerprint(renewal)}}));
    EXPECT_TRUE(outcome.reinsertTokenAdvised);
    EXPECT_TRUE(outcome.newFile.empty());

    // A fresh pkcs11-tool process sees one certificate: the new one, with the old ID and
    // label.
    const std::string listing = card.ListObjects();
    EXPECT_THAT(listing, HasSubstr("label:      Signing key"));
    EXPECT_THAT(listing, HasSubstr("ID:         a1b2"));
    EXPECT_THAT(listing, HasSubstr("CN=New"));
    EXPECT_THAT(listing, Not(HasSubstr("CN=Old")));
    EXPECT_EQ(card.ReadCertificateValue("a1b2"), TestSupport::ToDer(renewal));
}

// The delete failing after the new certificate was written and confirmed: both stay on the
// card, nothing counts as renewed, and the next run has only the old one to delete.
TEST_F(CardApplyTest, FailedDeleteAfterTheInstallLeavesBothAndRecordsNoRenewal) {
    SoftHsmCard card(SoftHsmCard::Access::ThroughFaultModule);
    PrepareRenewal(card);
    card.Faults().ClearCalls();
    card.Faults().FailCall("C_DestroyObject", CKR_ACTION_PROHIBITED);

    EXPECT_EQ(Apply(card), ApplyStatus::Applied);

    ASSERT_EQ(ui.taskRuns.size(), 1u);
    EXPECT_THAT(ui.taskRuns[0].events,
                ElementsAre(Event::Started(), Event::Task(0), Event::Ended(0, true), Event::Task(1),
                            Event::Ended(1, false), Event::Finished()));
    EXPECT_THAT(CallsOf(card, "C_CreateObject"), ElementsAre("C_CreateObject"));
    EXPECT_EQ(outcome.processedCertificates.size(), 1u);
    EXPECT_THAT(outcome.renewedFingerprints, IsEmpty());
    EXPECT_TRUE(outcome.reinsertTokenAdvised);
    const std::string listing = card.ListObjects();
    EXPECT_THAT(listing, HasSubstr("CN=Old"));
    EXPECT_THAT(listing, HasSubstr("CN=New"));
    EXPECT_THAT(events.Errors(),
                ::testing::Contains("Card certificate \"Signing key\" (ID a1b2): the new "
                                    "certificate is on the token, the old one could not be "
                                    "deleted"));
}

// The new certificate is written beside the old one and read back, through the handle the
// token gave it, before the old one is destroyed: the token never lacks a certificate under
// the ID, and no search of the whole token is needed to find the new object.
TEST_F(CardApplyTest, TheNewCertificateIsConfirmedBeforeTheOldOneIsDestroyed) {
    SoftHsmCard card(SoftHsmCard::Access::ThroughFaultModule);
    PrepareRenewal(card);
    card.Faults().ClearCalls();

    EXPECT_EQ(Apply(card), ApplyStatus::Applied);

    std::vector<std::string> writes;
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    for (const auto& call : card.Faults().GetCalls()) {
        if (call.function == "C_CreateObject") created = call.object;
        const bool readsTheNewObject = call.function == "C_GetAttributeValue" &&
                                       created != CK_INVALID_HANDLE && call.object == created;
        if (call.function == "C_CreateObject" || call.function == "C_DestroyObject" ||
            call.function == "C_FindObjectsInit" || readsTheNewObject) {
            writes.push_back(readsTheNewObject ? "read the new object" : call.function);
        }
    }
    EXPECT_THAT(writes, ElementsAre("C_CreateObject", "read the new object", "read the new object",
                                    "C_DestroyObject"));
    EXPECT_EQ(card.ReadCertificateValue("a1b2"), TestSupport::ToDer(renewal));
    EXPECT_EQ(JournalEntries(), 0u);
}

// A token that takes no second certificate under one ID: the old one is saved in the
// journal and deleted first. The install failing then writes it back as it was read,
// nothing counts as renewed, the personal-store copies stay, and the journal is emptied.
TEST_F(CardApplyTest, RefusedSecondCertificateThenFailedInstallWritesTheOldCertificateBack) {
    SoftHsmCard card(SoftHsmCard::Access::ThroughFaultModule);
    PrepareRenewal(card);
    X509* oldOnCard = card.Content().certificates.begin()->second.certificate.get();
    // The refusal, then the install after the delete failing for want of room.
    card.Faults().FailCall("C_CreateObject", CKR_ATTRIBUTE_VALUE_INVALID, 0, 1);
    card.Faults().FailCall("C_CreateObject", CKR_DEVICE_MEMORY, 0, 1);

    EXPECT_EQ(Apply(card), ApplyStatus::Applied);

    ASSERT_EQ(ui.taskRuns.size(), 1u);
    EXPECT_THAT(ui.taskRuns[0].events,
                ElementsAre(Event::Started(), Event::Task(0), Event::Task(1), Event::Ended(1, true),
                            Event::Task(0), Event::Ended(0, false), Event::Finished()));
    EXPECT_THAT(outcome.processedCertificates, ElementsAre(oldOnCard));
    EXPECT_THAT(outcome.renewedFingerprints, IsEmpty());
    EXPECT_FALSE(outcome.reinsertTokenAdvised);
    EXPECT_EQ(JournalEntries(), 0u);

    // A fresh pkcs11-tool process reads the old certificate byte for byte, under its ID
    // and label, and nothing else.
    EXPECT_EQ(card.ReadCertificateValue("a1b2"), TestSupport::ToDer(old.get()));
    const std::string listing = card.ListObjects();
    EXPECT_THAT(listing, HasSubstr("label:      Signing key"));
    EXPECT_THAT(listing, HasSubstr("ID:         a1b2"));
    EXPECT_THAT(listing, Not(HasSubstr("CN=New")));

    EXPECT_THAT(events.Events(),
                ::testing::IsSupersetOf(
                    {CapturedEvent{"error",
                                   "Card certificate \"Signing key\" (ID a1b2): the new "
                                   "certificate could not be installed"},
                     CapturedEvent{"information",
                                   "Card certificate \"Signing key\" (ID a1b2): "
                                   "the old certificate was written back"}}));
}

// The journaled order completing: the old certificate is deleted, the new one written,
// and the journal entry removed.
TEST_F(CardApplyTest, RefusedSecondCertificateIsReplacedInTheJournaledOrder) {
    SoftHsmCard card(SoftHsmCard::Access::ThroughFaultModule);
    PrepareRenewal(card);
    card.Faults().FailCall("C_CreateObject", CKR_ATTRIBUTE_VALUE_INVALID, 0, 1);

    EXPECT_EQ(Apply(card), ApplyStatus::Applied);

    EXPECT_EQ(outcome.renewedFingerprints,
              (RenewedFingerprintMap{{Fingerprint(old.get()), Fingerprint(renewal)}}));
    EXPECT_EQ(card.ReadCertificateValue("a1b2"), TestSupport::ToDer(renewal));
    EXPECT_EQ(JournalEntries(), 0u);
}

// Only a token refusing a second certificate under the ID sends the change down the
// journaled delete-first order. Any other failure of the write (the device, its memory, the
// session, the login, a failure the module does not explain) fails that change with its
// reason: nothing is deleted and nothing journaled, and the old certificate stays.
TEST_F(CardApplyTest, OnlyARefusedSecondCertificateDeletesTheOldOneFirst) {
    struct Case {
        CK_RV rv;
        int times;  // how many writes fail: a template refusal is retried once without the
                    // issuer and serial number
        bool refusal;
    };
    const Case cases[] = {
        {CKR_ATTRIBUTE_VALUE_INVALID, 1, true}, {CKR_TEMPLATE_INCONSISTENT, 2, true},
        {CKR_DEVICE_ERROR, -1, false},          {CKR_DEVICE_MEMORY, -1, false},
        {CKR_DEVICE_REMOVED, -1, false},        {CKR_SESSION_HANDLE_INVALID, -1, false},
        {CKR_USER_NOT_LOGGED_IN, -1, false},    {CKR_TOKEN_WRITE_PROTECTED, -1, false},
        {CKR_FUNCTION_FAILED, -1, false},       {CKR_GENERAL_ERROR, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(VtrCommon::FormatText("rv %08lx", c.rv));
        SoftHsmCard card(SoftHsmCard::Access::ThroughFaultModule);
        renewed = RenewedSet();
        outcome = RenewalOutcome();
        events.Clear();
        PrepareRenewal(card);
        card.Faults().ClearCalls();
        card.Faults().FailCall("C_CreateObject", c.rv, 0, c.times);

        EXPECT_EQ(Apply(card), ApplyStatus::Applied);

        std::vector<std::string> order;
        for (const auto& call : card.Faults().GetCalls()) {
            if (call.function == "C_DestroyObject" ||
                (call.function == "C_CreateObject" && call.result == CKR_OK)) {
                order.push_back(call.function);
            }
        }
        EXPECT_EQ(JournalEntries(), 0u);
        ASSERT_EQ(outcome.changes.size(), 1u);
        if (c.refusal) {
            EXPECT_THAT(order, ElementsAre("C_DestroyObject", "C_CreateObject"));
            EXPECT_TRUE(outcome.changes[0].succeeded);
            EXPECT_EQ(card.ReadCertificateValue("a1b2"), TestSupport::ToDer(renewal));
            EXPECT_THAT(events.Events(),
                        ::testing::Contains(CapturedEvent{
                            "warning",
                            "Card certificate \"Signing key\" (ID a1b2): the token did not take "
                            "the new certificate beside the old one; the old one is deleted "
                            "first, kept in the journal until the new one is on the token"}));
        } else {
            EXPECT_THAT(order, IsEmpty());
            EXPECT_FALSE(outcome.changes[0].succeeded);
            EXPECT_THAT(FailureReasonText(outcome.changes[0].reason),
                        HasSubstr(VtrCommon::FormatText("Error code: %08lx", c.rv)));
            EXPECT_THAT(outcome.renewedFingerprints, IsEmpty());
            EXPECT_EQ(card.ReadCertificateValue("a1b2"), TestSupport::ToDer(old.get()));
            EXPECT_THAT(card.ListObjects(), Not(HasSubstr("CN=New")));
            EXPECT_THAT(events.Errors(),
                        ::testing::Contains(HasSubstr(
                            "Card certificate \"Signing key\" (ID a1b2): not replaced, the token "
                            "did not take the new certificate; the old certificate stays")));
        }
    }
}

// When the write-back fails too, the events name the lost certificate's label and ID, the
// journal keeps it, and the next opening of the token writes it back from there.
TEST_F(CardApplyTest, FailedWriteBackStaysInTheJournalForTheNextRun) {
    SoftHsmCard card(SoftHsmCard::Access::ThroughFaultModule);
    // The journal gives a certificate back only to the key pair it belongs to.
    card.WritePrivateKey(EcKey(0), "a1b2", "Signing key");
    card.WritePublicKey(EcKey(0), "a1b2", "Signing key");
    PrepareRenewal(card);
    card.Faults().FailCall("C_CreateObject", CKR_ATTRIBUTE_VALUE_INVALID, 0, 1);
    card.Faults().FailCall("C_CreateObject", CKR_DEVICE_MEMORY, 0, -1);

    EXPECT_EQ(Apply(card), ApplyStatus::Applied);

    EXPECT_THAT(outcome.renewedFingerprints, IsEmpty());
    EXPECT_TRUE(outcome.reinsertTokenAdvised);
    const std::vector<std::string> errors = events.Errors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& text) {
        return text.rfind(
                   "Card certificate \"Signing key\" (ID a1b2): the old certificate "
                   "could not be written back; the next run writes it back from ",
                   0) == 0;
    }));
    ASSERT_EQ(JournalEntries(), 1u);
    EXPECT_THAT(card.ListObjects(), Not(HasSubstr("Certificate Object")));

    card.Faults().ClearFailures();
    const std::unique_ptr<TokenInfo> token = card.Module().GetTokenInfo();
    ASSERT_TRUE(token);
    for (const CardJournalNotice& notice :
         RecoverCardJournal(card.Module(), token->serialNumber, token->label, true)) {
        ADD_FAILURE() << CardJournalNoticeText(notice);  // written back without a word
    }

    EXPECT_EQ(card.ReadCertificateValue("a1b2"), TestSupport::ToDer(old.get()));
    EXPECT_EQ(JournalEntries(), 0u);
    EXPECT_THAT(events.Events(),
                ::testing::Contains(CapturedEvent{
                    "information",
                    "Card certificate \"Signing key\" (ID a1b2): an interrupted renewal had "
                    "deleted the old certificate without writing the new one; the old "
                    "certificate was written back from the journal"}));
}

// A certificate object without ID cannot take a renewed certificate: nothing is destroyed.
TEST_F(CardApplyTest, CertificateWithoutIdIsNeverDestroyed) {
    SoftHsmCard card(SoftHsmCard::Access::ThroughFaultModule);
    old = MakeCert(EcKey(0), -300, 20, Ku::kDigitalSignature, "Old");
    renewal = renewed.Add(MakeCert(EcKey(0), -1, 400, Ku::kDigitalSignature, "New"));
    card.WriteCertificate(old.get(), "", "No id");
    card.Open();
    ASSERT_EQ(card.Content().certificates.begin()->second.id, "");
    card.Faults().ClearCalls();

    EXPECT_EQ(Apply(card), ApplyStatus::Applied);

    ASSERT_EQ(ui.taskRuns.size(), 1u);
    EXPECT_THAT(ui.taskRuns[0].events, ElementsAre(Event::Started(), Event::Ended(0, false),
                                                   Event::Ended(1, false), Event::Finished()));
    EXPECT_THAT(CallsOf(card, "C_DestroyObject"), IsEmpty());
    EXPECT_THAT(CallsOf(card, "C_CreateObject"), IsEmpty());
    EXPECT_THAT(outcome.renewedFingerprints, IsEmpty());
    EXPECT_FALSE(outcome.reinsertTokenAdvised);
    EXPECT_THAT(events.Errors(),
                ElementsAre("Card certificate \"No id\" (ID ): not replaced, the object's ID "
                            "is empty or not hexadecimal"));
    const auto after = card.ReadAgain();
    ASSERT_EQ(after->certificates.size(), 1u);
    EXPECT_EQ(after->certificates.begin()->second.GetFingerprint(), Fingerprint(old.get()));
}

// The delete runs only on the object that was read: a certificate that another program put
// in its place meanwhile is left alone.
TEST_F(CardApplyTest, DeleteOnlyTouchesTheCertificateThatWasRead) {
    SoftHsmCard card(SoftHsmCard::Access::ThroughFaultModule);
    PrepareRenewal(card);
    X509Ptr other = MakeCert(EcKey(0), -200, 50, Ku::kDigitalSignature, "Other");
    card.DeleteCertificateWithTool("a1b2");
    card.WriteCertificate(other.get(), "a1b2", "Signing key");
    card.Faults().ClearCalls();

    EXPECT_EQ(Apply(card), ApplyStatus::Applied);

    ASSERT_EQ(ui.taskRuns.size(), 1u);
    EXPECT_THAT(ui.taskRuns[0].events,
                ElementsAre(Event::Started(), Event::Ended(1, false), Event::Finished()));
    EXPECT_THAT(CallsOf(card, "C_DestroyObject"), IsEmpty());
    EXPECT_THAT(CallsOf(card, "C_CreateObject"), IsEmpty());
    EXPECT_THAT(outcome.renewedFingerprints, IsEmpty());
    EXPECT_EQ(card.ReadCertificateValue("a1b2"), TestSupport::ToDer(other.get()));
    EXPECT_THAT(events.Errors(),
                ::testing::Contains("Card certificate \"Signing key\" (ID a1b2): not replaced, "
                                    "the object could not be confirmed as the certificate that "
                                    "was read"));
}

// A key whose certificate could not be read looks bare; it never gets a second
// certificate under the same ID.
TEST_F(CardApplyTest, KeyWhoseCertificateWasNotReadGetsNoSecondCertificate) {
    SoftHsmCard card(SoftHsmCard::Access::ThroughFaultModule);
    old = MakeCert(EcKey(0), -300, 20, Ku::kDigitalSignature, "Old");
    renewal = renewed.Add(MakeCert(EcKey(0), -1, 400, Ku::kDigitalSignature, "New"));
    card.WriteCertificate(old.get(), "a1b2", "Signing key");
    card.WritePublicKey(EcKey(0), "a1b2", "Signing key");
    card.Faults().FailCall("C_FindObjectsInit", CKR_DEVICE_ERROR, 0, 1);  // certificates
    card.Open();
    ASSERT_TRUE(card.Content().certificates.empty());
    card.Faults().ClearCalls();

    EXPECT_EQ(Apply(card), ApplyStatus::Applied);

    ASSERT_EQ(ui.taskRuns.size(), 1u);
    EXPECT_THAT(ui.taskRuns[0].tasks, ElementsAre("Install new certificate: Signing key"));
    EXPECT_THAT(ui.taskRuns[0].events, ElementsAre(Event::Started(), Event::Task(0),
                                                   Event::Ended(0, false), Event::Finished()));
    EXPECT_THAT(CallsOf(card, "C_CreateObject"), IsEmpty());
    EXPECT_FALSE(outcome.reinsertTokenAdvised);
    const auto after = card.ReadAgain();
    ASSERT_EQ(after->certificates.size(), 1u);
    EXPECT_EQ(after->certificates.begin()->second.GetFingerprint(), Fingerprint(old.get()));
}

TEST_F(CardApplyTest, DeleteOnlyInstallOnlyAndUntickedRowsInHandleOrder) {
    SoftHsmCard card;
    X509Ptr expired = MakeCert(EcKey(1), -400, -10, Ku::kDigitalSignature, "Expired");
    X509Ptr kept = MakeCert(EcKey(2), -300, 20, Ku::kDigitalSignature, "Kept");
    X509* forKey = renewed.Add(MakeCert(EcKey(3), -1, 400, Ku::kDigitalSignature, "ForKey"));
    renewed.Add(MakeCert(EcKey(2), -1, 400, Ku::kDigitalSignature, "KeptRenewal"));
    card.WriteCertificate(expired.get(), "01", "expired");
    card.WriteCertificate(kept.get(), "02", "kept");
    card.WritePublicKey(EcKey(3), "03", "bare key");
    card.Open();
    const CK_OBJECT_HANDLE keptHandle = card.CertificateHandle("kept");

    EXPECT_EQ(Apply(card,
                    [&](ProposalModel& model) {
                        ASSERT_EQ(model.RowCount(), 3u);
                        model.SetChecked(model.FindRow(keptHandle), false);
                    }),
              ApplyStatus::Applied);

    ASSERT_EQ(ui.taskRuns.size(), 1u);
    const TaskRun& run = ui.taskRuns[0];
    // One line per operation, the operations in ascending handle order.
    std::vector<std::string> expected = {"Delete old certificate: expired",
                                         "Install new certificate: bare key"};
    if (card.Content().publicKeys.begin()->first < card.CertificateHandle("expired")) {
        std::swap(expected[0], expected[1]);
    }
    EXPECT_EQ(run.tasks, expected);
    EXPECT_THAT(run.events, ElementsAre(Event::Started(), Event::Task(0), Event::Ended(0, true),
                                        Event::Task(1), Event::Ended(1, true), Event::Finished()));
    // Neither a delete alone nor an install alone is recorded.
    EXPECT_THAT(outcome.processedCertificates, IsEmpty());
    EXPECT_THAT(outcome.renewedFingerprints, IsEmpty());
    EXPECT_TRUE(outcome.reinsertTokenAdvised);

    const auto after = card.ReadAgain();
    std::map<std::string, std::string> certificates;  // ID -> fingerprint
    for (const auto& [handle, object] : after->certificates) {
        certificates[object.id] = object.GetFingerprint();
    }
    EXPECT_EQ(certificates, (std::map<std::string, std::string>{{"02", Fingerprint(kept.get())},
                                                                {"03", Fingerprint(forKey)}}));
    for (const auto& [handle, object] : after->certificates) {
        if (object.id == "03") {
            EXPECT_EQ(object.label, "bare key");
        }
    }
}

TEST_F(CardApplyTest, NothingTickedOnTheCardEndsWithoutTasks) {
    SoftHsmCard card;
    PrepareRenewal(card);
    EXPECT_EQ(Apply(card, [](ProposalModel& model) { model.SetChecked(0, false); }),
              ApplyStatus::Applied);
    EXPECT_THAT(ui.taskRuns, IsEmpty());
    EXPECT_THAT(ui.messages, IsEmpty());
    EXPECT_THAT(outcome.processedCertificates, IsEmpty());
    EXPECT_FALSE(outcome.reinsertTokenAdvised);
    EXPECT_EQ(card.ReadCertificateValue("a1b2"), TestSupport::ToDer(old.get()));
}

TEST_F(CardApplyTest, LabelThatIsNotUtf8IsWrittenBackUnchanged) {
    SoftHsmCard card;
    const std::string rawLabel = "Kulcs \xE1\xE9";  // Latin-1, not UTF-8
    old = MakeCert(EcKey(0), -300, 20, Ku::kDigitalSignature, "Old");
    renewal = renewed.Add(MakeCert(EcKey(0), -1, 400, Ku::kDigitalSignature, "New"));
    card.WriteCertificate(old.get(), "77", rawLabel);
    card.Open();
    ASSERT_EQ(card.Content().certificates.begin()->second.label, rawLabel);

    EXPECT_EQ(Apply(card), ApplyStatus::Applied);

    ASSERT_EQ(ui.taskRuns.size(), 1u);
    EXPECT_THAT(ui.taskRuns[0].tasks,
                ElementsAre("Install new certificate: Kulcs \xEF\xBF\xBD\xEF\xBF\xBD",
                            "Delete old certificate: Kulcs \xEF\xBF\xBD\xEF\xBF\xBD"));
    const auto after = card.ReadAgain();
    ASSERT_EQ(after->certificates.size(), 1u);
    EXPECT_EQ(after->certificates.begin()->second.label, rawLabel);
    EXPECT_EQ(after->certificates.begin()->second.id, "77");
    EXPECT_EQ(after->certificates.begin()->second.GetFingerprint(), Fingerprint(renewal));
}

// The CA certificate that verified a renewal goes onto the card with it: a public token
// certificate filed as an authority, under its name and an ID no key carries; once (one
// the card holds already is not written again), and never a root.
TEST_F(CardApplyTest, PathAuthorityGoesOnTheCardOnceAsAnAuthorityCertificate) {
    using TestSupport::TestPki;
    const TestPki pki;
    SoftHsmCard card;
    old = TestPki::Issue(EcKey(0), "Card User", pki.issuing.get(), pki.issuingKey, -300, 20);
    renewal = renewed.Add(TestPki::Issue(EcKey(0), "Card User", pki.otherIssuing.get(),
                                         pki.otherIssuingKey, -1, 400));
    card.WriteCertificate(old.get(), "a1b2", "Signing key");
    card.WriteCertificate(pki.root.get(), "c1", "Root");
    card.Open();
    const std::vector<X509*> cardCertificates = {pki.root.get()};
    const std::vector<X509*> delivered = {pki.otherIssuing.get(), pki.root.get()};
    const RenewalVerifier verifier({TestPki::kIssuingName, TestPki::kOtherIssuingName},
                                   cardCertificates, delivered);
    const RenewalSource source = card.Source();
    ProposalModel model(source, renewed.Map(), &verifier);
    const size_t row = model.FindRow(card.CertificateHandle("Signing key"));
    ASSERT_LT(row, model.RowCount());
    ASSERT_EQ(model.PathCertificates(row), std::vector<X509*>{pki.otherIssuing.get()});
    ui.RunRenewStep(model, [&] { return ApplyRenewal(model, source, renewed.Map(), ui, outcome); });
    ASSERT_EQ(outcome.changes.size(), 1u);
    EXPECT_TRUE(outcome.changes.front().succeeded);

    const auto valued = [&card](X509* certificate) {
        std::vector<CK_OBJECT_HANDLE> handles;
        const auto found = card.Module().FindObjects(
            {{CKA_CLASS, UlongBytes(CKO_CERTIFICATE)}, {CKA_VALUE, CertificateDer(certificate)}});
        if (found) handles = *found;
        return handles;
    };
    const std::vector<CK_OBJECT_HANDLE> written = valued(pki.otherIssuing.get());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(valued(pki.root.get()).size(), 1u);
    EXPECT_EQ(valued(renewal).size(), 1u);
    const auto attributes = card.Module().GetAttributeValues(
        written.front(), {CKA_CERTIFICATE_CATEGORY, CKA_PRIVATE, CKA_TOKEN, CKA_LABEL, CKA_ID});
    ASSERT_TRUE(attributes);
    EXPECT_EQ((*attributes)[0], UlongBytes(2));
    EXPECT_EQ((*attributes)[1], BoolBytes(false));
    EXPECT_EQ((*attributes)[2], BoolBytes(true));
    EXPECT_EQ(std::string((*attributes)[3].begin(), (*attributes)[3].end()),
              TestPki::kOtherIssuingName);
    const auto sameId = card.Module().FindObjects({{CKA_ID, (*attributes)[4]}});
    ASSERT_TRUE(sameId);
    EXPECT_EQ(*sameId, written);

    // Another renewal by the same CA finds it there.
    WriteCardAuthorities(card.Module(), {pki.otherIssuing.get(), pki.root.get()});
    EXPECT_EQ(valued(pki.otherIssuing.get()).size(), 1u);
    EXPECT_EQ(valued(pki.root.get()).size(), 1u);
}

// Two objects holding the same certificate under one ID: the second is an extra copy whose
// ticked row deletes it, and the first stays. A copy whose twin is gone by the time of the
// change is the ID's certificate now, and is never deleted.
TEST_F(CardApplyTest, AnExtraCopyIsDeletedOnlyWhileAnotherCertificateStaysUnderItsId) {
    for (const bool twinGone : {false, true}) {
        SCOPED_TRACE(twinGone ? "twin gone" : "twin there");
        SoftHsmCard card;
        const X509Ptr held = MakeCert(EcKey(0), -1, 400, Ku::kDigitalSignature, "Held");
        card.WriteCertificate(held.get(), "a1b2", "Signing key");
        card.WriteCertificate(held.get(), "a1b2", "Signing key");
        card.Open();
        events.Clear();

        EXPECT_EQ(Apply(card,
                        [&](ProposalModel& model) {
                            ASSERT_EQ(model.RowCount(), 2u);
                            EXPECT_FALSE(model.IsExtraCopy(0));
                            EXPECT_EQ(model.Operation(0), RowOperation::None);
                            EXPECT_TRUE(model.IsExtraCopy(1));
                            EXPECT_EQ(model.Operation(1), RowOperation::Delete);
                            EXPECT_TRUE(model.IsChecked(1));
                            EXPECT_TRUE(model.ChangeCandidates(1).empty());
                            if (twinGone) card.Module().DestroyObject(model.RowKey(0).handle);
                        }),
                  ApplyStatus::Applied);

        const std::unique_ptr<TokenContent> after = card.ReadAgain();
        ASSERT_EQ(after->certificates.size(), 1u);
        EXPECT_EQ(*after->certificates.begin()->second.value, TestSupport::ToDer(held.get()));
        if (twinGone) {
            EXPECT_THAT(events.Errors(),
                        ::testing::Contains("Card certificate \"Signing key\" (ID a1b2): not "
                                            "deleted, it is the only certificate left under its "
                                            "ID"));
        } else {
            EXPECT_THAT(events.Errors(), IsEmpty());
        }
    }
}
