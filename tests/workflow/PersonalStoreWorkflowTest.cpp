/*
 * Runs the renewal workflow on an in-memory personal store, with the person's choices, the lookup
 * answer and the store's errors scripted in advance, and checks how far the run gets and what it
 * leaves behind. A test fills the fixture's shared state first, calls Run, and then compares the
 * result with the recorded messages, events, query bodies and store contents. Messages and query
 * bodies add up over two runs within one test, so expectations there cover both runs in order. The
 * last test replaces the apply step with a stub and calls RunRenewalWorkflow itself.
 */
#include <algorithm>

#include "WorkflowFixture.h"
#include "app/QueryBody.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "stores/ProviderNames.h"

using namespace TestSupport;

namespace {

const std::string kNoCertificates = "There are no certificates!";

// Shifts the index into this file's own range of test keys: Key(0) is number 60 and Key(7) is 67.
// The PKCS#12 workflow tests use 70, so an index of 10 here would share their key. Callers don't
// free the returned pointer.
EVP_PKEY* Key(size_t index) {
    return GetTestKey(KeyType::Rsa2048, 60 + index);
}

}  // namespace

// Only certificates with a software-held key from an accepted issuer are candidates; a
// certificate without key association is reported once as a warning.
TEST_F(WorkflowTest, PersonalStoreCandidatesAreSoftwareKeysOfAcceptedIssuers) {
    const TestAuthority accepted = AcceptedAuthority();
    const TestAuthority other = OtherAuthority();
    X509Ptr enhanced = IssueUserCertificate(accepted, Key(0), "Enhanced", 30, 300);
    X509Ptr aes = IssueUserCertificate(accepted, Key(1), "Aes", 30, 300);
    X509Ptr smartCard = IssueUserCertificate(accepted, Key(2), "Card", 30, 300);
    X509Ptr otherIssuer = IssueUserCertificate(other, Key(3), "Other", 30, 300);
    X509Ptr withoutKey = IssueUserCertificate(accepted, Key(4), "No key", 30, 300);
    X509Ptr caseDiffers = IssueUserCertificate(accepted, Key(5), "Case", 30, 300);
    // Apart from the two expected candidates, each entry breaks one condition: a card provider,
    // another issuer, no key association, or a provider name in different letter case.
    AddToStore(enhanced.get(), kMsEnhancedProvider);
    AddToStore(smartCard.get(), kMsSmartCardProvider);
    AddToStore(otherIssuer.get(), kMsStrongProvider);
    AddToStore(withoutKey.get(), std::nullopt);
    // Provider names are compared with case: this certificate has an accepted issuer, yet its key
    // identifier is missing from the expected query.
    AddToStore(caseDiffers.get(), "Microsoft enhanced cryptographic provider v1.0");
    AddToStore(aes.get(), kMsEnhancedRsaAesProvider);

    const WorkflowResult result = Run(StoreKindId::NssDatabase);

    EXPECT_FALSE(result.reachedRenewStep);
    // Stops the test here on a wrong count, because the next check indexes the first body.
    ASSERT_EQ(queryBodies.size(), 1u);
    EXPECT_EQ(queryBodies[0],
              BuildQueryBody({GetKeyIdentifier(enhanced.get()), GetKeyIdentifier(aes.get())}));
    // No renewed certificate was scripted, so the run does query, finds nothing and ends with the
    // plain message.
    EXPECT_EQ(ui.messages, (std::vector<Message>{{kNoCertificates, std::nullopt}}));
    // Four certificates are left out, but the one without a key association is alone in causing a
    // warning.
    EXPECT_EQ(EventTexts("warning"), std::vector<std::string>{"store error: -2146885628"});
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(WorkflowTest, PersonalStoreWithoutCandidatesStopsBeforeTheLookup) {
    X509Ptr otherIssuer = IssueUserCertificate(OtherAuthority(), Key(0), "Other", 30, 300);
    // The provider is an accepted one, so the issuer alone rules this certificate out.
    AddToStore(otherIssuer.get(), kMsEnhancedProvider);

    const WorkflowResult result = Run(StoreKindId::NssDatabase);

    EXPECT_FALSE(result.reachedRenewStep);
    // The message is the same as after an empty lookup; the missing query body shows that the run
    // stopped earlier.
    EXPECT_TRUE(queryBodies.empty());
    EXPECT_EQ(ui.messages, (std::vector<Message>{{kNoCertificates, std::nullopt}}));
}

TEST_F(WorkflowTest, PersonalStoreThatCannotOpenIsReportedWithItsOperationName) {
    // Has to be set before Run, which is what opens the store.
    store->openError = kInMemoryInvalidContext;

    const WorkflowResult result = Run(StoreKindId::NssDatabase);

    EXPECT_FALSE(result.reachedRenewStep);
    // The event text is the name of the failed operation followed by the code as a signed decimal.
    EXPECT_EQ(EventTexts("error"), std::vector<std::string>{"open error: -2147024809"});
    // The person is told through the front end's interface, never a platform message box.
    EXPECT_TRUE(boxes.boxes.empty());
    // The wording is left open here; the count and the error icon are what must hold.
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].icon, MessageIcon::Error);
    EXPECT_TRUE(queryBodies.empty());
}

// What the lookup returned decides the message: its error text with the error icon, or
// "There are no certificates!" in a plain box.
TEST_F(WorkflowTest, EmptyLookupShowsItsErrorTextOrNoCertificates) {
    X509Ptr candidate = IssueUserCertificate(AcceptedAuthority(), Key(0), "User", 30, 300);
    AddToStore(candidate.get(), kMsEnhancedProvider);

    lookupError = "The server's response is bad.";
    EXPECT_FALSE(Run(StoreKindId::NssDatabase).reachedRenewStep);
    // Without this the second run would show the error text again instead of the plain message.
    lookupError.clear();
    EXPECT_FALSE(Run(StoreKindId::NssDatabase).reachedRenewStep);

    EXPECT_EQ(ui.messages,
              (std::vector<Message>{{"The server's response is bad.", MessageIcon::Error},
                                    {kNoCertificates, std::nullopt}}));
    // Both runs had a candidate and got as far as the lookup, one body each.
    EXPECT_EQ(queryBodies.size(), 2u);
}

// The whole run on the in-memory store: the renewal replaces the old certificate and the
// result shows it.
TEST_F(WorkflowTest, ConfirmedRenewalReplacesTheCertificateAndShowsTheResult) {
    const TestAuthority authority = AcceptedAuthority();
    X509Ptr old = IssueUserCertificate(authority, Key(0), "User", 300, 20);
    renewed.push_back(IssueUserCertificate(authority, Key(0), "User", 1, 700));
    // Belongs to a key that no stored certificate has, so it must not turn into a proposal: two
    // certificates come back, but one row is expected.
    renewed.push_back(IssueUserCertificate(authority, Key(7), "Someone else", 1, 700));
    AddToStore(old.get(), kMsEnhancedProvider);
    const std::string oldFingerprint = GetCertificateFingerprint(old.get());
    const std::string newFingerprint = GetCertificateFingerprint(renewed[0].get());

    const WorkflowResult result = Run(StoreKindId::NssDatabase);

    EXPECT_TRUE(result.reachedRenewStep);
    EXPECT_TRUE(result.confirmed);
    EXPECT_FALSE(result.operationFailed);
    // Comparing the whole list also fixes the order and rules out a second renew step.
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"RunRenewStep", "ShowResult"}));
    EXPECT_EQ(ui.proposalRows, 1u);
    ASSERT_TRUE(ui.shownOutcome);
    EXPECT_EQ(ui.shownOutcome->renewedFingerprints,
              (RenewedFingerprintMap{{oldFingerprint, newFingerprint}}));
    EXPECT_EQ(ui.shownOutcome->processedCertificates.size(), 1u);
    EXPECT_TRUE(ui.shownOutcome->newFile.empty());
    // The old certificate must be gone and the new one present exactly once, so neither a leftover
    // nor a duplicate passes.
    EXPECT_TRUE(store->FindByFingerprint(oldFingerprint).empty());
    EXPECT_EQ(store->FindByFingerprint(newFingerprint).size(), 1u);
}

TEST_F(WorkflowTest, ReplacementThatFailsIsAFailedOperation) {
    const TestAuthority authority = AcceptedAuthority();
    X509Ptr old = IssueUserCertificate(authority, Key(0), "User", 300, 20);
    renewed.push_back(IssueUserCertificate(authority, Key(0), "User", 1, 700));
    AddToStore(old.get(), kMsEnhancedProvider);
    // Errors are keyed by fingerprint, so adding the new certificate fails while the old one can
    // still be added to and found in the store.
    store->addErrors[GetCertificateFingerprint(renewed[0].get())] = kInMemoryInvalidContext;

    const WorkflowResult result = Run(StoreKindId::NssDatabase);

    EXPECT_TRUE(result.confirmed);
    EXPECT_TRUE(result.operationFailed);
    ASSERT_TRUE(ui.shownOutcome);
    // An attempted replacement counts as processed even when it fails; the fingerprint map records
    // successes, so it stays empty.
    EXPECT_EQ(ui.shownOutcome->processedCertificates.size(), 1u);
    EXPECT_TRUE(ui.shownOutcome->renewedFingerprints.empty());
    // A failed add must not cost the person the certificate they already have.
    EXPECT_EQ(store->FindByFingerprint(GetCertificateFingerprint(old.get())).size(), 1u);
}

TEST_F(WorkflowTest, CancelledRenewStepEndsTheRunWithoutResult) {
    const TestAuthority authority = AcceptedAuthority();
    X509Ptr old = IssueUserCertificate(authority, Key(0), "User", 300, 20);
    renewed.push_back(IssueUserCertificate(authority, Key(0), "User", 1, 700));
    AddToStore(old.get(), kMsEnhancedProvider);
    ui.renewAction = ScriptedInterface::RenewAction::Cancel;

    const WorkflowResult result = Run(StoreKindId::NssDatabase);

    // Reaching the step and confirming it are separate facts: a cancelled step still counts as
    // reached.
    EXPECT_TRUE(result.reachedRenewStep);
    EXPECT_FALSE(result.confirmed);
    EXPECT_EQ(ui.calls, std::vector<std::string>{"RunRenewStep"});
    EXPECT_EQ(store->FindByFingerprint(GetCertificateFingerprint(old.get())).size(), 1u);
}

TEST_F(WorkflowTest, NothingTickedShowsNothingToDo) {
    const TestAuthority authority = AcceptedAuthority();
    X509Ptr old = IssueUserCertificate(authority, Key(0), "User", 300, 20);
    renewed.push_back(IssueUserCertificate(authority, Key(0), "User", 1, 700));
    AddToStore(old.get(), kMsEnhancedProvider);
    // The renew action keeps its default, which confirms, so the run ends because no row is ticked
    // and not because of a cancel.
    ui.onProposals = [](ProposalModel& model) {
        for (size_t row = 0; row < model.RowCount(); ++row) model.SetChecked(row, false);
    };

    const WorkflowResult result = Run(StoreKindId::NssDatabase);

    EXPECT_TRUE(result.reachedRenewStep);
    EXPECT_FALSE(result.confirmed);
    EXPECT_EQ(ui.messages, (std::vector<Message>{{"Nothing to do!", MessageIcon::Information}}));
}

// With the archive switch the ZIP file is chosen with the ZIP filter; cancelling it stops
// silently and nothing is looked up.
TEST_F(WorkflowTest, ArchiveSwitchTakesTheChosenZipFile) {
    const TestAuthority authority = AcceptedAuthority();
    X509Ptr old = IssueUserCertificate(authority, Key(0), "User", 300, 20);
    AddToStore(old.get(), kMsEnhancedProvider);
    // One answer is used per run: the first run gets the cancelled choice, the second the ZIP
    // path.
    ui.files = {std::nullopt, std::string("/renewals/new.zip")};

    const WorkflowResult cancelled = Run(StoreKindId::NssDatabase, true);
    EXPECT_FALSE(cancelled.reachedRenewStep);
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_TRUE(archivePaths.empty());

    renewed.push_back(IssueUserCertificate(authority, Key(0), "User", 1, 700));
    // Ends the second run at the renew step, since the test is about where the certificates come
    // from and not about replacing them.
    ui.renewAction = ScriptedInterface::RenewAction::Cancel;
    EXPECT_TRUE(Run(StoreKindId::NssDatabase, true).reachedRenewStep);

    EXPECT_EQ(archivePaths, std::vector<std::string>{"/renewals/new.zip"});
    // The ZIP takes the place of the lookup, so even the run that reached the renew step sent no
    // query.
    EXPECT_TRUE(queryBodies.empty());
    EXPECT_EQ(ui.fileKinds, (std::vector<RunFile>{RunFile::ZipFile, RunFile::ZipFile}));
}

TEST(StoreKindAtPosition, PositionsOutsideTheChoiceMeanThePersonalStore) {
    EXPECT_EQ(StoreKindAtPosition(0), StoreKindId::NssDatabase);
    EXPECT_EQ(StoreKindAtPosition(1), StoreKindId::PfxFile);
    EXPECT_EQ(StoreKindAtPosition(2), StoreKindId::Token);
    EXPECT_EQ(StoreKindAtPosition(3), StoreKindId::PemFile);
    // The table's size is the first position past its end, so this check stays on the boundary
    // when a store kind is added.
    EXPECT_EQ(StoreKindAtPosition(static_cast<int>(StoreKinds().size())),
              StoreKindId::NssDatabase);
    EXPECT_EQ(StoreKindAtPosition(-1), StoreKindId::NssDatabase);
}

// A task of the task list that failed counts as a failed operation, whatever the outcome
// records.
// The run's outcome is what the apply step's results say, change by change.
TEST_F(WorkflowTest, FailedChangeIsAFailedOperation) {
    const TestAuthority authority = AcceptedAuthority();
    X509Ptr old = IssueUserCertificate(authority, Key(0), "User", 300, 20);
    renewed.push_back(IssueUserCertificate(authority, Key(0), "User", 1, 700));
    AddToStore(old.get(), kMsEnhancedProvider);
    // A local set of services whose apply step is replaced below; the remaining services are the
    // fixture's.
    WorkflowServices services = Services();
    for (const bool fails : {false, true}) {
        // The stub leaves the store alone, so the second pass finds the same old certificate as
        // the first. It captures the flag by value because the function outlives the expression
        // that creates it.
        services.apply = [fails](const ProposalModel&, const RenewalSource&,
                                 const NewCertificateMap&, UserInterface&,
                                 RenewalOutcome& outcome) {
            AppliedChange change;
            change.succeeded = !fails;
            if (fails) {
                change.what = "PK11_ImportCert";
                change.reason = {FailureKind::StoreError,
                                 {},
                                 "PK11_ImportCert error: -8168 (SEC_ERROR_ADDING_CERT)"};
            }
            outcome.changes.push_back(change);
            // Both passes report Applied, so the recorded change is the one thing that can make
            // the results differ.
            return ApplyStatus::Applied;
        };
        // Drops the calls and messages of the previous pass.
        ui = ScriptedInterface{};

        const WorkflowResult result =
            RunRenewalWorkflow(StoreKindId::NssDatabase, false, ui, services);

        EXPECT_TRUE(result.confirmed);
        // With one change per pass, succeeded = true must give false here, and succeeded = false
        // must give true.
        EXPECT_EQ(result.operationFailed, fails);
    }
}
