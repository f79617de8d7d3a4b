#include "app/RenewalWorkflow.h"

#include <string.h>

#include <cstddef>
#include <optional>
#include <string>

#include "PlanReading.h"
#include "RunMessageNote.h"
#include "StorePasswordQuestion.h"
#include "app/AcceptedIssuerNames.h"
#include "app/CertificateStore.h"
#include "app/ChangeTexts.h"
#include "app/ProposalModel.h"
#include "app/RenewalLookup.h"
#include "app/RenewalRun.h"
#include "app/RunPlan.h"
#include "app/StoreKinds.h"
#include "app/StorePairing.h"
#include "certs/CommonName.h"
#include "certs/Fingerprint.h"
#include "certs/RepositoryQuery.h"
#include "common/Format.h"
#include "common/StopRequest.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "stores/NssPersonalStore.h"

namespace {

constexpr unsigned kStringNothingToDo = 102;
constexpr unsigned kStringNoPersonalStore = 440;

void ReportInformation(const std::string& text) {
    ReportEvent(EVENTLOG_INFORMATION_TYPE, text);
}

std::string PlaceText(const AppliedChange& change) {
    switch (change.place) {
        case ChangePlace::NewFile:
            return "new file " + change.where;
        case ChangePlace::PfxFile:
            return "file " + change.where;
        case ChangePlace::Token:
            return "token \"" + change.where + "\"";
        case ChangePlace::PersonalStore:
            break;
    }
    return "personal store " + change.where;
}

bool StoppedBySignal();

// Every started run leaves an end event. A run that stops before its changes are known says
// at which step and why: the latest problem it reported, or a cancelled question.
class RunEndEvent {
  public:
    RunEndEvent() { ForgetLastProblem(); }
    ~RunEndEvent() {
        if (written_) return;
        if (StoppedBySignal()) return;  // that end event says which signal
        std::string reason = known_ ? stopReason_ : LastProblemEvent();
        if (reason.empty()) reason = stopReason_;
        ReportInformation("Renewal run ended early while " + step_ + ": " + reason);
    }
    RunEndEvent(const RunEndEvent&) = delete;
    RunEndEvent& operator=(const RunEndEvent&) = delete;

    void Step(std::string step, std::string stopReason) {
        step_ = std::move(step);
        stopReason_ = std::move(stopReason);
    }
    // The reason is known for certain: no earlier problem event stands for it.
    void Because(std::string reason) {
        stopReason_ = std::move(reason);
        known_ = true;
    }
    // What stopped the run unless a problem event says more: the message it showed last.
    void Otherwise(std::string reason) {
        if (!reason.empty()) stopReason_ = std::move(reason);
    }
    void Written() { written_ = true; }

  private:
    std::string step_ = "collecting the certificates";
    std::string stopReason_ = "a question was cancelled";
    bool known_ = false;
    bool written_ = false;
};

// The audit trail of the carried-out changes: one event per change, then the counts.
// The rows whose renewal was refused go into the outcome, so that the result tells them.
void NoteRefusedRenewals(const ProposalModel& model, RenewalOutcome& outcome) {
    for (size_t row = 0; row < model.RowCount(); ++row) {
        if (model.Refusal(row) == RenewalRefusal::None) continue;
        outcome.refused.push_back(
            {row, model.OldCertificate(row), model.RefusedCertificate(row), model.Refusal(row)});
    }
}

// Each change as the proposals showed it, for the result: its store's name, the old
// certificate's text and mark, and the renewed certificate (also when the change failed).
void NoteChangedRows(const ProposalModel& model, const std::string& storeName,
                     RenewalOutcome& outcome) {
    for (AppliedChange& change : outcome.changes) {
        if (change.row >= model.RowCount()) continue;
        change.storeName = model.StoreName(change.row);
        if (change.storeName.empty()) change.storeName = storeName;
        change.oldText = model.CellText(change.row, kColumnOldCertificate);
        change.oldMark = OldCertificateMark(model, change.row);
        X509* shown = model.ShownCertificate(change.row);
        if (shown != nullptr) change.newFingerprint = GetCertificateFingerprint(shown);
    }
}

struct ChangeCounts {
    size_t renewed = 0;
    size_t failed = 0;
    size_t skipped = 0;
};

// One event per change; returns the counts for the run's end event, which is written once
// the stores have finished (the card's tidying of the personal store comes before it).
ChangeCounts ReportChanges(const ProposalModel& model, const RenewalOutcome& outcome) {
    size_t renewed = 0;
    size_t failed = 0;
    for (const AppliedChange& change : outcome.changes) {
        if (change.row >= model.RowCount()) continue;
        X509* oldCertificate = model.OldCertificate(change.row);
        X509* newCertificate = model.ShownCertificate(change.row);
        const std::string oldFingerprint = model.OwnFingerprint(change.row);
        const std::string newFingerprint =
            newCertificate != nullptr ? GetCertificateFingerprint(newCertificate) : "";
        const std::string subject =
            GetSubjectCommonName(newCertificate != nullptr ? newCertificate : oldCertificate);
        const std::string what =
            "old " + (oldFingerprint.empty() ? std::string("none") : oldFingerprint) + ", new " +
            (newFingerprint.empty() ? std::string("none") : newFingerprint) + ", subject \"" +
            subject + "\", in the " + PlaceText(change);
        if (change.succeeded) {
            ++renewed;
            ReportInformation("Certificate renewed: " + what +
                              (change.alreadyThere ? ", already there" : ""));
        } else {
            ++failed;
            // Events are English, whatever the user-interface language.
            ReportEvent(EVENTLOG_ERROR_TYPE,
                        "Certificate renewal failed: " + what + ": " +
                            FailureReasonText(change.reason, VtrCommon::Language::English));
        }
    }
    const size_t skipped = model.RowCount() - std::min(model.RowCount(), renewed + failed);
    return {renewed, failed, skipped};
}

void ReportRunEnd(const ChangeCounts& counts) {
    ReportInformation("Renewal run ended: " + std::to_string(counts.renewed) + " renewed, " +
                      std::to_string(counts.failed) + " failed, " + std::to_string(counts.skipped) +
                      " skipped");
}

// The renewed certificates from the repository, or from the ZIP file the person chooses;
// `leftOut` counts those read for no key of the run. False when the file choice or the
// wait for the repository was cancelled.
bool LookUp(bool archiveSwitch, RenewalRun& run, UserInterface& ui,
            const WorkflowServices& services, std::string& errorText, std::size_t& leftOut) {
    std::optional<std::string> path;
    if (archiveSwitch) {
        path = ui.ChooseFileToOpen(RunFile::ZipFile);
        if (!path) return false;
        ReportInformation("Renewed certificates from the ZIP file " + *path);
    }
    Cancellation cancellation;
    run.newCertificates =
        LookUpRenewals(run.store.keyIdentifiers, path, services, errorText, cancellation, &leftOut);
    return !cancellation.Requested();
}

// The lookup step of every run: the renewed certificates, or the reason the run stops
// here told to the person. False when the run stops.
bool LookUpStep(bool archiveSwitch, RenewalRun& run, UserInterface& ui,
                const WorkflowServices& services, RunEndEvent& runEnd) {
    runEnd.Step("looking up the renewed certificates",
                "the choice of the ZIP file or the wait for the repository was cancelled");
    std::string errorText;
    std::size_t leftOut = 0;
    const bool lookedUp = LookUp(archiveSwitch, run, ui, services, errorText, leftOut);
    if (StopRequest::Received() != 0 || !lookedUp) return false;
    // Certificates that were found but are for other keys still make a lookup that found
    // something: the proposals then tell that there is nothing to renew.
    if (run.newCertificates.empty() && leftOut == 0) {
        if (!errorText.empty() && archiveSwitch) {
            ui.ShowFileMessage(errorText, MessageIcon::Error, RunFile::ZipFile);
        } else if (!errorText.empty()) {
            ui.ShowMessage(errorText, MessageIcon::Error);
        } else {
            runEnd.Because("no renewed certificate was found");
            ui.ShowNoCertificates();
        }
        return false;
    }
    runEnd.Step("choosing the changes", "the renewal step stopped");
    run.newCertificateMap = BuildFingerprintMap(run.newCertificates.view());
    return true;
}

// True when a signal asked the run to stop; the run's end says so.
bool StoppedBySignal() {
    const int signal = StopRequest::Received();
    if (signal == 0) return false;
    const char* name = sigabbrev_np(signal);
    ReportInformation(std::string("Renewal run ended: stopped by the signal SIG") +
                      (name != nullptr ? name : std::to_string(signal).c_str()));
    return true;
}

// A change that failed, or an old certificate that was attempted but is not among the
// replaced ones.
bool AnyChangeFailed(const RenewalOutcome& outcome) {
    for (const AppliedChange& change : outcome.changes) {
        if (!change.succeeded) return true;
    }
    for (X509* certificate : outcome.processedCertificates) {
        const auto renewed =
            outcome.renewedFingerprints.find(GetCertificateFingerprint(certificate));
        if (renewed == outcome.renewedFingerprints.end() || renewed->second.empty()) return true;
    }
    return false;
}

// Carries out the ticked rows of a list over several stores, each store through its own
// seam with the rows that are its own; `parts` receives each store's outcome, `outcome` all
// of them. A store whose password question is cancelled stays as it was, its rows failed
// with that reason, and the others go on.
ApplyStatus ApplyEveryStore(ProposalModel& model, PlanReading& reading, UserInterface& ui,
                            std::vector<RenewalOutcome>& parts, RenewalOutcome& outcome) {
    outcome = RenewalOutcome{};
    parts.assign(reading.stores.size(), RenewalOutcome{});
    if (model.RowsToApply().empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNothingToDo), MessageIcon::Information);
        return ApplyStatus::NothingToDo;
    }
    for (size_t index = 0; index < reading.stores.size(); ++index) {
        model.ApplyStore(index);
        const std::vector<size_t> rows = model.RowsToApply();
        if (!rows.empty() && reading.stores[index]->store->Apply(model, ui, parts[index]) ==
                                 ApplyStatus::Cancelled) {
            parts[index] = RenewalOutcome{};
            for (const size_t row : rows) {
                AppliedChange change;
                change.row = row;
                change.where = model.Source().storeLocation;
                change.what = "open the database";
                change.reason = {FailureKind::PasswordCancelled, {}, {}};
                parts[index].changes.push_back(std::move(change));
            }
        }
        model.ApplyStore(std::nullopt);
        MergeOutcome(outcome, parts[index]);
    }
    return ApplyStatus::Applied;
}

// The apply step of a run: one store through its own seam (or the services' apply step),
// several each with its own rows.
ApplyStatus ApplyPlan(const RunPlan& plan, ProposalModel& model, PlanReading& reading,
                      UserInterface& ui, const WorkflowServices& services,
                      std::vector<RenewalOutcome>& parts, RenewalRun& run) {
    if (plan.severalStores) return ApplyEveryStore(model, reading, ui, parts, run.outcome);
    RunStore& only = *reading.stores.front();
    if (services.apply) {
        return services.apply(model, *only.reading->source, run.newCertificateMap, ui, run.outcome);
    }
    return only.store->Apply(model, ui, run.outcome);
}

// The end of every confirmed run: the audit trail, the changes told, each store's own last
// step, and the result window when a store's kind ends with it.
void ReportConfirmedRun(const ProposalModel& model, const RunPlan& plan, PlanReading& reading,
                        const std::vector<RenewalOutcome>& parts, RenewalRun& run,
                        UserInterface& ui, WorkflowResult& result) {
    NoteRefusedRenewals(model, run.outcome);
    // Over several stores each row names its own; one store's rows take its name.
    NoteChangedRows(model, plan.severalStores ? std::string() : reading.stores.front()->reading->name,
                    run.outcome);
    run.outcome.skippedStores = reading.notRead;
    const ChangeCounts counts = ReportChanges(model, run.outcome);
    ui.ShowChanges(model, run.outcome);
    // A store that could not be read was not renewed: the run does not end as done.
    result.operationFailed = AnyChangeFailed(run.outcome) || !reading.notRead.empty();
    bool showResult = false;
    for (size_t index = 0; index < reading.stores.size(); ++index) {
        RunStore& store = *reading.stores[index];
        showResult = showResult || StoreKindFor(store.reading->source->kind).endsWithResultWindow;
        // One store's outcome is the run's.
        store.store->Finish(*store.reading, index < parts.size() ? parts[index] : run.outcome, ui);
    }
    ReportRunEnd(counts);
    // The card's end is the re-insertion advice; the other stores show the result.
    if (showResult) {
        ui.ShowResult(run.newCertificateMap, run.outcome);
    } else if (!reading.notRead.empty() && StopRequest::Received() == 0) {
        // Where no result names them, the skipped stores are told on their own.
        ui.ShowSkippedStores(reading.notRead);
    }
}

// One run over the stores of `plan`: each opened through its own seam, one lookup for every
// key, one proposal list (whose rows name their store when there are several), one apply
// step, one report.
WorkflowResult RunPlanned(const RunPlan& plan, bool archiveSwitch, UserInterface& ui,
                          const WorkflowServices& services, RunEndEvent& runEnd) {
    WorkflowResult result;
    // Declared first, released last: whatever the run made goes when it ends, in the order
    // its members give (its reading of the stores is held below, released before it).
    RenewalRun run;
    run.issuerNames = AcceptedIssuerNames();
    // Outlives the verifiers, which borrow what it downloads.
    const std::unique_ptr<IssuerDownloads> downloads =
        services.issuerDownloads ? services.issuerDownloads() : nullptr;
    // Declared after the run: the stores, which the proposals borrow, go before it.
    // What stopped the run while the stores were opened is the message shown last, unless a
    // problem event says more.
    RunMessageNote opening(ui);
    PlanReading reading = OpenPlan(plan, run.issuerNames, opening, services);
    runEnd.Otherwise(opening.LastMessage());
    result.storesNotRead = reading.notRead;
    if (StopRequest::Received() != 0) return result;
    // Where no result names them, the skipped stores are told on their own.
    const auto tellSkipped = [&]() {
        if (!reading.notRead.empty() && StopRequest::Received() == 0) {
            ui.ShowSkippedStores(reading.notRead);
        }
    };
    if (reading.stores.empty()) {
        if (plan.severalStores && reading.notRead.empty()) {
            runEnd.Because("no store holds a certificate to renew");
            ui.ShowNoCertificates();
        }
        tellSkipped();
        return result;
    }
    run.store.keyIdentifiers = AllKeyIdentifiers(reading);
    if (!LookUpStep(archiveSwitch, run, ui, services, runEnd)) {
        tellSkipped();
        return result;
    }

    ProposalModel model(
        PairPlan(run.issuerNames, reading, run.newCertificates, IssuerFetchOf(downloads.get())),
        run.newCertificateMap);
    std::vector<RenewalOutcome> parts;
    result.reachedRenewStep = true;
    result.confirmed = ui.RunRenewStep(
        model, [&]() { return ApplyPlan(plan, model, reading, ui, services, parts, run); });
    runEnd.Written();
    if (!result.confirmed) {
        if (!StoppedBySignal()) ReportInformation("Renewal run ended: nothing was changed");
        tellSkipped();
        return result;
    }
    ReportConfirmedRun(model, plan, reading, parts, run, ui, result);
    return result;
}

// The run-start event: which front end, which stores, where the renewals come from.
void ReportRunStart(const std::string& stores, bool archiveSwitch) {
    ReportInformation("Renewal run started: front end " + GetExecutableBaseName() + ", " + stores +
                      ", renewed certificates from " +
                      (archiveSwitch ? std::string("a ZIP file")
                                     : "the repository " + RepositoryAddressForDisplay()));
}

}  // namespace

WorkflowResult RunRenewalWorkflow(StoreKindId kind, bool archiveSwitch, UserInterface& ui,
                                  const WorkflowServices& services) {
    // A password-protected personal store is asked for once per run, through `ui`;
    // forgotten at the end.
    const StorePasswordMemory storePassword;
    const StorePasswordQuestion storePasswordQuestion(ui);
    const StoreKind& chosen = StoreKindFor(kind);
    ReportRunStart(chosen.runText(), archiveSwitch);
    RunEndEvent runEnd;
    // The kind plans its renewal: the store, or the stores the person chooses among those
    // it finds (all personal stores at once among them).
    RunPlan plan;
    RunMessageNote planning(ui);
    const bool planned = chosen.planRenewal(kind, planning, services, plan);
    runEnd.Otherwise(planning.LastMessage());
    if (!planned || StopRequest::Received() != 0) return {};
    return RunPlanned(plan, archiveSwitch, ui, services, runEnd);
}

WorkflowResult RunPlannedRenewal(const RunPlan& plan, bool archiveSwitch, UserInterface& ui,
                                 const WorkflowServices& services) {
    const StorePasswordMemory storePassword;
    const StorePasswordQuestion storePasswordQuestion(ui);
    ReportRunStart(plan.severalStores || plan.stores.empty()
                       ? std::string("every store")
                       : StoreKindFor(plan.stores.front().where.kind).runText(),
                   archiveSwitch);
    RunEndEvent runEnd;
    if (plan.stores.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNoPersonalStore), MessageIcon::Error);
        return {};
    }
    return RunPlanned(plan, archiveSwitch, ui, services, runEnd);
}

WorkflowResult RunEveryStoreWorkflow(const std::vector<std::string>& pfxFiles, bool card,
                                     bool archiveSwitch, UserInterface& ui,
                                     const WorkflowServices& services) {
    return RunPlannedRenewal(PlanEveryStore(FindRunPersonalStores(services), pfxFiles, card),
                             archiveSwitch, ui, services);
}
