#include "app/RenewalWorkflow.h"

#include <string.h>

#include <optional>
#include <string>

#include "EveryStoreCollect.h"
#include "app/AcceptedIssuerNames.h"
#include "app/ApplyRenewal.h"
#include "app/CardBranch.h"
#include "app/CardCleanup.h"
#include "app/PersonalStoreBranch.h"
#include "app/PfxFileBranch.h"
#include "app/ProposalModel.h"
#include "app/QueryBody.h"
#include "app/RenewalRun.h"
#include "certs/CommonName.h"
#include "certs/Fingerprint.h"
#include "certs/RenewalIssuers.h"
#include "certs/RepositoryQuery.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StopRequest.h"
#include "common/StringTable.h"
#include "pkcs11/TokenContent.h"
#include "platform/EventLog.h"
#include "stores/NssPersonalStore.h"

namespace {

constexpr unsigned kStringZipFilter = 116;
constexpr unsigned kStringNoCertificates = 302;
constexpr unsigned kStringStoreInUse = 441;
constexpr unsigned kStringNoPersonalStore = 440;

void ReportInformation(const std::string& text) {
    ReportEvent(EVENTLOG_INFORMATION_TYPE, text);
}

std::string StoreText(StoreChoice choice) {
    switch (choice) {
        case StoreChoice::PfxFile:
            return "PFX/P12 file";
        case StoreChoice::Token:
            return "smart card";
        case StoreChoice::NssDatabase:
            break;
    }
    // Without a configured database the store is chosen later among those found.
    return Settings::NssDatabase().empty() ? "personal store"
                                           : "personal store " + DefaultNssDatabase();
}

std::string PlaceText(const AppliedChange& change) {
    switch (change.place) {
        case ChangePlace::NewFile:
            return "new file " + change.where;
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
    void Written() { written_ = true; }

  private:
    std::string step_ = "collecting the certificates";
    std::string stopReason_ = "a question was cancelled";
    bool known_ = false;
    bool written_ = false;
};

// The audit trail of the carried-out changes: one event per change, then the counts.
void ReportChanges(const ProposalModel& model, const RenewalOutcome& outcome) {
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
            ReportInformation("Certificate renewed: " + what);
        } else {
            ++failed;
            ReportEvent(EVENTLOG_ERROR_TYPE,
                        "Certificate renewal failed: " + what + ": " + change.reason);
        }
    }
    const size_t skipped = model.RowCount() - std::min(model.RowCount(), renewed + failed);
    ReportInformation("Renewal run ended: " + std::to_string(renewed) + " renewed, " +
                      std::to_string(failed) + " failed, " + std::to_string(skipped) + " skipped");
}

// Runs the branch of the chosen store. The personal store worked on is left in `store`;
// `everyStore` is set (and false returned) when the person chose all personal stores.
bool Collect(StoreChoice choice, RenewalRun& run, UserInterface& ui,
             const WorkflowServices& services, OpenedCard& card, PersonalStoreEntry& store,
             bool& everyStore) {
    switch (choice) {
        case StoreChoice::PfxFile:
            return CollectFromPfxFile(run, ui);
        case StoreChoice::Token:
            return OpenCard(run, ui, services.pkcs11ModulePath(), card,
                            services.pkcs11FallbackModulePath ? services.pkcs11FallbackModulePath()
                                                              : std::string());
        case StoreChoice::NssDatabase:
            break;
    }
    if (services.findPersonalStores) {
        std::optional<PersonalStoreEntry> chosen =
            ChoosePersonalStore(services.findPersonalStores, ui);
        if (!chosen) return false;
        if (chosen->allStores) {
            everyStore = true;
            return false;
        }
        store = std::move(*chosen);
        // The password question names the store as the person chose it.
        NameStoreForPasswordPrompt(store.name);
    } else {
        store.open = services.openPersonalStore;
        store.read = services.readPersonalStore;
    }
    // Collecting only reads: the store is opened read-only whenever it can be.
    const std::string location = store.location.empty() ? PersonalStoreLocation() : store.location;
    if (!CollectFromPersonalStore(run, ui, store.read ? store.read : store.open, location)) {
        return false;
    }
    run.source->storeLocation =
        store.location.empty() ? DefaultNssDatabase() : "sql:" + store.location;
    return true;
}

// A running program that holds the store sees the change only after it restarts.
std::function<void()> InUseWarning(const PersonalStoreEntry& store, UserInterface& ui) {
    return [&store, &ui] {
        if (store.inUse && store.inUse()) {
            ui.ShowMessage(VtrCommon::FormatText(VtrCommon::LoadString(kStringStoreInUse).c_str(),
                                                 store.name.c_str()),
                           MessageIcon::Warning);
        }
    };
}

// The renewed certificates from the repository, or from the ZIP file the person chooses.
// False when the file choice or the wait for the repository was cancelled.
bool LookUp(bool archiveSwitch, RenewalRun& run, UserInterface& ui,
            const WorkflowServices& services, std::string& errorText) {
    if (!archiveSwitch) {
        Cancellation cancellation;
        run.newCertificates = services.queryRepository(run.queryBody, errorText, cancellation);
        if (cancellation.Requested()) {
            run.newCertificates.Clear();
            errorText.clear();
            return false;
        }
        return true;
    }
    const std::optional<std::string> path =
        ui.ChooseFileToOpen(VtrCommon::LoadString(kStringZipFilter));
    if (!path) return false;
    ReportInformation("Renewed certificates from the ZIP file " + *path);
    run.newCertificates = services.readArchive(*path, errorText);
    return true;
}

// Who may have issued the renewals: the accepted issuing CAs, checked against the issuer
// certificates of the store itself and those that came with the renewals.
RenewalIssuers IssuersOf(const RenewalRun& run) {
    std::vector<X509*> own(run.issuerCertificates.begin(), run.issuerCertificates.end());
    own.insert(own.end(), run.candidates.begin(), run.candidates.end());
    if (run.source && run.source->tokenContent != nullptr) {
        for (const auto& [handle, object] : run.source->tokenContent->certificates) {
            if (object.certificate) own.push_back(object.certificate.get());
        }
    }
    std::vector<X509*> delivered(run.newCertificates.begin(), run.newCertificates.end());
    return RenewalIssuers(run.issuerNames, std::move(own), std::move(delivered));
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

// The renewed fingerprints of the card's rows alone: only their copies in the personal
// store are tidied after the card.
RenewedFingerprintMap CardRenewals(const ProposalModel& model, const RenewalOutcome& outcome) {
    RenewedFingerprintMap renewed;
    for (const AppliedChange& change : outcome.changes) {
        if (change.row >= model.RowCount() ||
            model.RowKind(change.row) == ProposalRowKind::StoreCertificate) {
            continue;
        }
        const auto found = outcome.renewedFingerprints.find(model.OwnFingerprint(change.row));
        if (found != outcome.renewedFingerprints.end()) renewed.insert(*found);
    }
    return renewed;
}

// One run over several stores: each store collected by its own branch, one lookup for
// every key, one proposal list whose rows name their store, one apply step, one report.
WorkflowResult RunEveryStore(const std::vector<PersonalStoreEntry>& personalStores,
                             const EveryStoreRequest& request, bool archiveSwitch,
                             UserInterface& ui, const WorkflowServices& services,
                             RunEndEvent& runEnd) {
    WorkflowResult result;
    // Released after everything that borrows from it below.
    EveryStoreCollection collection = CollectEveryStore(personalStores, request, ui, services);
    if (StopRequest::Received() != 0) return result;
    if (collection.stores.empty()) {
        if (collection.notRead == 0) {
            runEnd.Because("no store holds a certificate to renew");
            ui.ShowPlainMessage(VtrCommon::LoadString(kStringNoCertificates));
        }
        return result;
    }

    RenewalRun lookup;  // the query, the renewed certificates and the outcome
    runEnd.Step("looking up the renewed certificates",
                "the choice of the ZIP file or the wait "
                "for the repository was cancelled");
    lookup.queryBody = BuildQueryBody(AllKeyIdentifiers(collection));
    std::string errorText;
    const bool lookedUp = LookUp(archiveSwitch, lookup, ui, services, errorText);
    if (StopRequest::Received() != 0 || !lookedUp) return result;
    if (lookup.newCertificates.empty()) {
        if (!errorText.empty()) {
            ui.ShowMessage(errorText, MessageIcon::Error);
        } else {
            runEnd.Because("no renewed certificate was found");
            ui.ShowPlainMessage(VtrCommon::LoadString(kStringNoCertificates));
        }
        return result;
    }
    runEnd.Step("choosing the changes", "the renewal step stopped");
    lookup.newCertificateMap = BuildFingerprintMap(lookup.newCertificates.view());

    const RenewalIssuers issuers = IssuersOfStores(collection, lookup.newCertificates);
    ProposalModel model(ProposalStoresOf(collection), lookup.newCertificateMap, &issuers);
    std::vector<StoreApplyTarget> targets;
    for (const auto& store : collection.stores) {
        const PersonalStoreEntry& entry = store->personalStore;
        StoreApplyTarget target;
        if (entry.open) {
            // The password question names the store being changed.
            target.open = [&entry](long& error) {
                NameStoreForPasswordPrompt(entry.name);
                return entry.open(error);
            };
            target.beforeChange = InUseWarning(entry, ui);
        }
        targets.push_back(std::move(target));
    }
    result.reachedRenewStep = true;
    result.confirmed = ui.RunRenewStep(model, [&]() {
        return ApplyRenewalToStores(model, lookup.newCertificateMap, ui, lookup.outcome, targets);
    });
    runEnd.Written();
    if (!result.confirmed) {
        if (!StoppedBySignal()) ReportInformation("Renewal run ended: nothing was changed");
        return result;
    }
    ReportChanges(model, lookup.outcome);
    ui.ShowChanges(model, lookup.outcome);
    // A store that could not be read was not renewed: the run does not end as done.
    result.operationFailed = AnyChangeFailed(lookup.outcome) || collection.notRead != 0;

    bool storesOtherThanCard = false;
    for (const auto& store : collection.stores) {
        RenewalRun& run = *store->run;
        if (!run.source->IsCard()) {
            storesOtherThanCard = true;
            continue;
        }
        CloseCard(run);
        RemoveCardCertificateCopies(CardRenewals(model, lookup.outcome),
                                    lookup.outcome.reinsertTokenAdvised, store->card.tokenLabel,
                                    services.openPersonalStore, ui);
    }
    if (storesOtherThanCard) ui.ShowResult(lookup.newCertificateMap, lookup.outcome);
    return result;
}

}  // namespace

WorkflowResult RunRenewalWorkflow(StoreChoice choice, bool archiveSwitch, UserInterface& ui,
                                  const WorkflowServices& services) {
    WorkflowResult result;
    // A password-protected personal store is asked for once per run; forgotten at the end.
    const StorePasswordMemory storePassword;
    // Declared first, released last: whatever the run made goes when it ends, in the order
    // its members give.
    RenewalRun run;
    run.issuerNames = AcceptedIssuerNames();
    ReportInformation("Renewal run started: front end " + GetExecutableBaseName() + ", " +
                      StoreText(choice) + ", renewed certificates from " +
                      (archiveSwitch ? std::string("a ZIP file")
                                     : "the repository " + RepositoryAddressForDisplay()));

    RunEndEvent runEnd;

    OpenedCard card;
    PersonalStoreEntry store;
    bool everyStore = false;
    // A signal during a question ends it as cancelled: either way the run stops here (the
    // run's end event then names the signal).
    const bool collected = Collect(choice, run, ui, services, card, store, everyStore);
    if (everyStore && StopRequest::Received() == 0) {
        return RunEveryStore(services.findPersonalStores(), {}, archiveSwitch, ui, services,
                             runEnd);
    }
    if (StopRequest::Received() != 0 || !collected) return result;

    runEnd.Step("looking up the renewed certificates",
                "the choice of the ZIP file or the wait "
                "for the repository was cancelled");
    run.queryBody = BuildQueryBody(run.keyIdentifiers);
    std::string errorText;
    const bool lookedUp = LookUp(archiveSwitch, run, ui, services, errorText);
    if (StopRequest::Received() != 0 || !lookedUp) return result;
    if (run.newCertificates.empty()) {
        if (!errorText.empty()) {
            ui.ShowMessage(errorText, MessageIcon::Error);
        } else {
            runEnd.Because("no renewed certificate was found");
            ui.ShowPlainMessage(VtrCommon::LoadString(kStringNoCertificates));
        }
        return result;
    }
    runEnd.Step("choosing the changes", "the renewal step stopped");
    run.newCertificateMap = BuildFingerprintMap(run.newCertificates.view());

    const RenewalSource& source = *run.source;
    const RenewalIssuers issuers = IssuersOf(run);
    ProposalModel model(source, run.newCertificateMap, &issuers);
    result.reachedRenewStep = true;
    result.confirmed = ui.RunRenewStep(model, [&]() {
        if (services.apply) {
            return services.apply(model, source, run.newCertificateMap, ui, run.outcome);
        }
        const PersonalStoreOpener& openStore = store.open ? store.open : services.openPersonalStore;
        return ApplyRenewal(model, source, run.newCertificateMap, ui, run.outcome, openStore,
                            InUseWarning(store, ui));
    });
    runEnd.Written();
    if (!result.confirmed) {
        if (!StoppedBySignal()) ReportInformation("Renewal run ended: nothing was changed");
        return result;
    }
    ReportChanges(model, run.outcome);
    ui.ShowChanges(model, run.outcome);

    result.operationFailed = AnyChangeFailed(run.outcome);
    if (source.IsCard()) {
        CloseCard(run);
        RemoveCardCertificateCopies(run.outcome.renewedFingerprints,
                                    run.outcome.reinsertTokenAdvised, card.tokenLabel,
                                    services.openPersonalStore, ui);
    } else {
        ui.ShowResult(run.newCertificateMap, run.outcome);
    }
    return result;
}

WorkflowResult RunEveryStoreWorkflow(const std::vector<std::string>& pfxFiles, bool card,
                                     bool archiveSwitch, UserInterface& ui,
                                     const WorkflowServices& services) {
    const StorePasswordMemory storePassword;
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
