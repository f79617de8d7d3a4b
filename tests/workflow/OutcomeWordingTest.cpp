// What the person and the event log are told about each outcome of a run, in both
// languages: a change half made, a failed change's renewal, and a run that stops early.
#include <algorithm>

#include "WorkflowFixture.h"
#include "app/ResultReport.h"
#include "certs/CertificateDescription.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "stores/ProviderNames.h"

using namespace TestSupport;
using VtrCommon::Language;

namespace {

// What goes wrong in the run. DeleteFails and AddFails make the in-memory store return an error
// for one certificate; NoCandidate leaves the store empty, so there is nothing to renew.
enum class Fault { None, DeleteFails, AddFails, NoCandidate };

struct OutcomeCase {
    const char* name;
    Fault fault;
    Language language;
    bool failed;               // the change failed
    std::string reasonCode;    // FailureReasonCode of the change
    std::string resultLine;    // a line of the report (empty: none expected)
    std::string errorEvent;    // the start of the failed change's event (empty: none)
    std::string endEvent;      // the run's end event
    // True where the new certificate was added and the deletion of the old one then failed: the
    // half-made change.
    bool bothInStore = false;  // the old and the renewed certificate are in the store
};

class OutcomeWordingTest : public WorkflowTest, public ::testing::WithParamInterface<OutcomeCase> {
  protected:
    // The language is set for the whole process, so it has to be put back, or later tests that
    // expect English texts would see Hungarian ones. TearDown runs also after a failed ASSERT.
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }
};

// The result line follows the language of the row, while the events are the same English text in
// both: the two DeleteFails rows differ in `resultLine` alone.
const OutcomeCase kCases[] = {
    {"DeleteFailsEnglish", Fault::DeleteFails, Language::English, true, "old-not-deleted",
     "failed in the personal store ",
     "Certificate renewal failed: ", "Renewal run ended: 0 renewed, 1 failed, 0 skipped", true},
    {"DeleteFailsHungarian", Fault::DeleteFails, Language::Hungarian, true, "old-not-deleted",
     "sikertelen, hely: a személyes tároló ",
     "Certificate renewal failed: ", "Renewal run ended: 0 renewed, 1 failed, 0 skipped", true},
    {"AddFailsEnglish", Fault::AddFails, Language::English, true, "store-error",
     "failed in the personal store ",
     "Certificate renewal failed: ", "Renewal run ended: 0 renewed, 1 failed, 0 skipped"},
    {"RenewedHungarian", Fault::None, Language::Hungarian, false, "", "", "",
     "Renewal run ended: 1 renewed, 0 failed, 0 skipped"},
    {"NoCandidateEnglish", Fault::NoCandidate, Language::English, false, "", "", "",
     "Renewal run ended early while collecting the certificates: There are no certificates!"},
    {"NoCandidateHungarian", Fault::NoCandidate, Language::Hungarian, false, "", "", "",
     "Renewal run ended early while collecting the certificates: There are no certificates!"},
};

}  // namespace

TEST_P(OutcomeWordingTest, EachOutcomeIsToldAsItIs) {
    const OutcomeCase& c = GetParam();
    VtrCommon::SetLanguage(c.language);
    const TestAuthority authority = AcceptedAuthority();
    EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 60);
    X509Ptr old = IssueUserCertificate(authority, key, "User", 300, 20);
    // The renewal is issued on the same key and kept in the fixture's list. It is there in the
    // NoCandidate rows as well, so an empty store is the one reason why those end early.
    renewed.push_back(IssueUserCertificate(authority, key, "User", 1, 700));
    if (c.fault != Fault::NoCandidate) {
        AddToStore(old.get(), kMsEnhancedProvider);
    }
    const std::string oldFingerprint = GetCertificateFingerprint(old.get());
    const std::string newFingerprint = GetCertificateFingerprint(renewed[0].get());
    // The errors are keyed by fingerprint: a failing delete belongs to the old certificate, a
    // failing add to the new one. Swapped, neither would be hit.
    if (c.fault == Fault::DeleteFails) store->deleteErrors[oldFingerprint] = 13;
    if (c.fault == Fault::AddFails) store->addErrors[newFingerprint] = kInMemoryInvalidContext;

    const WorkflowResult result = Run(StoreKindId::NssDatabase);

    const std::vector<std::string> information = EventTexts("information");
    ASSERT_FALSE(information.empty());
    // The end event has to be the last one of its kind, so anything logged as information after it
    // fails the test.
    EXPECT_EQ(information.back(), c.endEvent);
    // A run that stops while collecting shows no outcome, so the checks below, which read
    // `ui.shownOutcome`, do not apply.
    if (c.fault == Fault::NoCandidate) {
        EXPECT_FALSE(result.reachedRenewStep);
        return;
    }
    EXPECT_EQ(result.operationFailed, c.failed);
    // These two are ASSERTs because the next lines read the outcome and its first change.
    ASSERT_TRUE(ui.shownOutcome);
    ASSERT_EQ(ui.shownOutcome->changes.size(), 1u);
    const AppliedChange& change = ui.shownOutcome->changes[0];
    EXPECT_EQ(change.succeeded, !c.failed);
    EXPECT_EQ(FailureReasonCode(change.reason.kind), c.reasonCode);
    // The change names the renewal it was to put in place, also when it failed.
    EXPECT_EQ(change.newFingerprint, newFingerprint);
    // The new certificate is added before the old one is deleted, so a failed add leaves the old
    // one in place and a failed delete leaves both. Only in the row without a fault is the old one
    // gone, with a count of 0.
    const bool oldStays = c.bothInStore || c.fault == Fault::AddFails;
    EXPECT_EQ(store->FindByFingerprint(oldFingerprint).size(), oldStays ? 1u : 0u);

    // The map borrows the pointer from `renewed`, which lives as long as the fixture.
    NewCertificateMap map{{newFingerprint, renewed[0].get()}};
    const std::vector<std::string> lines =
        ResultReportLines(BuildResultReport(map, *ui.shownOutcome, [](X509* certificate) {
            return GetCertificateDescription(certificate);
        }));
    // Every row keeps its renewal in the report: the fingerprint under its label.
    const auto newLabel =
        std::find(lines.begin(), lines.end(), VtrCommon::LoadString(293, c.language));
    ASSERT_NE(newLabel, lines.end());
    // The label could be the last line; this check has to come before the line after it is read.
    ASSERT_NE(newLabel + 1, lines.end());
    EXPECT_EQ(*(newLabel + 1), newFingerprint);
    if (!c.resultLine.empty()) {
        // The text is built from the kind of the reason alone, with its other fields empty, and is
        // looked for anywhere in the line, after the expected start.
        const std::string reason = FailureReasonText({change.reason.kind, {}, {}}, c.language);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(c.resultLine, 0) == 0 && line.find(reason) != std::string::npos;
        })) << ::testing::PrintToString(lines);
    }
    if (!c.errorEvent.empty()) {
        const std::vector<std::string> errors = EventTexts("error");
        // English whatever the language of the row, since the event log does not follow the
        // person's language.
        const std::string english =
            FailureReasonText({change.reason.kind, {}, {}}, Language::English);
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& text) {
            return text.rfind(c.errorEvent, 0) == 0 && text.find(english) != std::string::npos;
        })) << ::testing::PrintToString(errors);
    }
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters and
// digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Outcomes, OutcomeWordingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                             return std::string(info.param.name);
                         });
