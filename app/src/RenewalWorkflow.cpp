#include "app/RenewalWorkflow.h"

#include <string.h>

#include <cstddef>
#include <optional>
#include <string>

#include "EveryStoreCollect.h"
#include "RunMessageNote.h"
#include "StorePasswordQuestion.h"
#include "app/AcceptedIssuerNames.h"
#include "app/CertificateStore.h"
#include "app/ChangeTexts.h"
#include "app/ProposalModel.h"
#include "app/RenewalLookup.h"
#include "app/RenewalRun.h"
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
ApplyStatus ApplyEveryStore(ProposalModel& model, EveryStoreCollection& collection,
                            UserInterface& ui, std::vector<RenewalOutcome>& parts,
                            RenewalOutcome& outcome) {
    outcome = RenewalOutcome{};
    parts.assign(collection.stores.size(), RenewalOutcome{});
    if (model.RowsToApply().empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNothingToDo), MessageIcon::Information);
        return ApplyStatus::NothingToDo;
    }
    for (size_t index = 0; index < collection.stores.size(); ++index) {
        model.ApplyStore(index);
        const std::vector<size_t> rows = model.RowsToApply();
        if (!rows.empty() && collection.stores[index]->store->Apply(model, ui, parts[index]) ==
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

// One run over several stores: each store opened through its own seam, one lookup for
// every key, one proposal list whose rows name their store, one apply step, one report.
WorkflowResult RunEveryStore(const std::vector<PersonalStoreEntry>& personalStores,
                             const EveryStoreRequest& request, bool archiveSwitch,
                             UserInterface& ui, const WorkflowServices& services,
                             RunEndEvent& runEnd) {
    WorkflowResult result;
    RenewalRun run;  // the renewed certificates and the outcome; no store of its own
    // Outlives the verifiers, which borrow what it downloads.
    const std::unique_ptr<IssuerDownloads> downloads =
        services.issuerDownloads ? services.issuerDownloads() : nullptr;
    run.issuerNames = AcceptedIssuerNames();
    // Declared after the run: the stores, which the proposals borrow, go before it.
    EveryStoreCollection collection =
        CollectEveryStore(personalStores, request, run.issuerNames, ui, services);
    result.storesNotRead = collection.notRead;
    if (StopRequest::Received() != 0) return result;
    // Where no result names them, the skipped stores are told on their own.
    const auto tellSkipped = [&]() {
        if (!collection.notRead.empty() && StopRequest::Received() == 0) {
            ui.ShowSkippedStores(collection.notRead);
        }
    };
    if (collection.stores.empty()) {
        if (collection.notRead.empty()) {
            runEnd.Because("no store holds a certificate to renew");
            ui.ShowNoCertificates();
        }
        tellSkipped();
        return result;
    }
    run.store.keyIdentifiers = AllKeyIdentifiers(collection);
    if (!LookUpStep(archiveSwitch, run, ui, services, runEnd)) {
        tellSkipped();
        return result;
    }

    MakeStoreVerifiers(run.issuerNames, collection, run.newCertificates,
                       IssuerFetchOf(downloads.get()));
    ProposalModel model(ProposalStoresOf(collection), run.newCertificateMap);
    std::vector<RenewalOutcome> parts;
    result.reachedRenewStep = true;
    result.confirmed = ui.RunRenewStep(
        model, [&]() { return ApplyEveryStore(model, collection, ui, parts, run.outcome); });
    runEnd.Written();
    if (!result.confirmed) {
        if (!StoppedBySignal()) ReportInformation("Renewal run ended: nothing was changed");
        tellSkipped();
        return result;
    }
    NoteRefusedRenewals(model, run.outcome);
    NoteChangedRows(model, {}, run.outcome);
    run.outcome.skippedStores = collection.notRead;
    const ChangeCounts counts = ReportChanges(model, run.outcome);
    ui.ShowChanges(model, run.outcome);
    // A store that could not be read was not renewed: the run does not end as done.
    result.operationFailed = AnyChangeFailed(run.outcome) || !collection.notRead.empty();
    bool showResult = false;
    for (size_t index = 0; index < collection.stores.size(); ++index) {
        CollectedRunStore& store = *collection.stores[index];
        showResult = showResult || !store.reading.source->IsCard();
        store.store->Finish(store.reading, parts.at(index), ui);
    }
    ReportRunEnd(counts);
    // The card's end is the re-insertion advice; the other stores show the result.
    if (showResult) {
        ui.ShowResult(run.newCertificateMap, run.outcome);
    } else {
        tellSkipped();
    }
    return result;
}

}  // namespace

WorkflowResult RunRenewalWorkflow(StoreChoice choice, bool archiveSwitch, UserInterface& ui,
                                  const WorkflowServices& services) {
    WorkflowResult result;
    // A password-protected personal store is asked for once per run, through `ui`;
    // forgotten at the end.
    const StorePasswordMemory storePassword;
    const StorePasswordQuestion storePasswordQuestion(ui);
    // Declared first, released last: whatever the run made goes when it ends, in the order
    // its members give.
    RenewalRun run;
    run.issuerNames = AcceptedIssuerNames();
    // Outlives the proposals, whose verifier borrows what it downloads.
    const std::unique_ptr<IssuerDownloads> downloads =
        services.issuerDownloads ? services.issuerDownloads() : nullptr;
    const StoreKind& kind = StoreKindFor(choice);
    ReportInformation("Renewal run started: front end " + GetExecutableBaseName() + ", " +
                      kind.runText() + ", renewed certificates from " +
                      (archiveSwitch ? std::string("a ZIP file")
                                     : "the repository " + RepositoryAddressForDisplay()));

    RunEndEvent runEnd;

    StoreSettings settings;
    settings.services = &services;
    settings.issuerNames = run.issuerNames;
    const std::unique_ptr<CertificateStore> store = kind.make(std::move(settings));
    // A signal during a question ends it as cancelled: either way the run stops here (the
    // run's end event then names the signal).
    RunMessageNote opening(ui);
    const bool collected = store->Open(opening, run.store);
    runEnd.Otherwise(opening.LastMessage());
    if (run.store.everyStore && StopRequest::Received() == 0) {
        // The person chose all personal stores at once.
        return RunEveryStore(services.findPersonalStores(), {}, archiveSwitch, ui, services,
                             runEnd);
    }
    if (StopRequest::Received() != 0 || !collected) return result;

    if (!LookUpStep(archiveSwitch, run, ui, services, runEnd)) return result;

    const RenewalSource& source = *run.store.source;
    StoreProposals proposals(run.issuerNames, run.store, run.newCertificates, run.newCertificateMap,
                             IssuerFetchOf(downloads.get()));
    ProposalModel& model = proposals.Model();
    result.reachedRenewStep = true;
    result.confirmed = ui.RunRenewStep(model, [&]() {
        if (services.apply) {
            return services.apply(model, source, run.newCertificateMap, ui, run.outcome);
        }
        return store->Apply(model, ui, run.outcome);
    });
    runEnd.Written();
    if (!result.confirmed) {
        if (!StoppedBySignal()) ReportInformation("Renewal run ended: nothing was changed");
        return result;
    }
    NoteRefusedRenewals(model, run.outcome);
    NoteChangedRows(model, run.store.name, run.outcome);
    const ChangeCounts counts = ReportChanges(model, run.outcome);
    ui.ShowChanges(model, run.outcome);

    result.operationFailed = AnyChangeFailed(run.outcome);
    const bool card = source.IsCard();
    store->Finish(run.store, run.outcome, ui);
    ReportRunEnd(counts);
    // The card's end is the re-insertion advice; the other stores show the result.
    if (!card) ui.ShowResult(run.newCertificateMap, run.outcome);
    return result;
}

WorkflowResult RunEveryStoreWorkflow(const std::vector<std::string>& pfxFiles, bool card,
                                     bool archiveSwitch, UserInterface& ui,
                                     const WorkflowServices& services) {
    const StorePasswordMemory storePassword;
    const StorePasswordQuestion storePasswordQuestion(ui);
    ReportInformation("Renewal run started: front end " + GetExecutableBaseName() +
                      ", every store, renewed certificates from " +
                      (archiveSwitch ? std::string("a ZIP file")
                                     : "the repository " + RepositoryAddressForDisplay()));
    RunEndEvent runEnd;
    const std::vector<PersonalStoreEntry> personalStores =
        services.findPersonalStores ? services.findPersonalStores() : FindUserPersonalStores();
    if (personalStores.empty() && pfxFiles.empty() && !card) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNoPersonalStore), MessageIcon::Error);
        return {};
    }
    EveryStoreRequest request;
    request.pfxFiles = pfxFiles;
    request.card = card;
    return RunEveryStore(personalStores, request, archiveSwitch, ui, services, runEnd);
}
