#include "app/RenewalWorkflow.h"

#include <optional>
#include <string>

#include "TaskFailureWatch.h"
#include "app/AcceptedIssuerNames.h"
#include "app/ApplyRenewal.h"
#include "app/CardBranch.h"
#include "app/CardCleanup.h"
#include "app/PersonalStoreBranch.h"
#include "app/PfxFileBranch.h"
#include "app/ProposalModel.h"
#include "app/QueryBody.h"
#include "app/RenewalRun.h"
#include "certs/Fingerprint.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "stores/NssPersonalStore.h"

namespace {

constexpr unsigned kStringZipFilter = 116;
constexpr unsigned kStringNoCertificates = 302;
constexpr unsigned kStringStoreInUse = 441;

// Runs the branch of the chosen store. The personal store worked on is left in `store`.
bool Collect(StoreChoice choice, RenewalRun& run, UserInterface& ui,
             const WorkflowServices& services, OpenedCard& card, PersonalStoreEntry& store) {
    switch (choice) {
        case StoreChoice::PfxFile:
            return CollectFromPfxFile(run, ui);
        case StoreChoice::DotNetCard:
            return OpenCard(run, ui, services.pkcs11ModulePath(), card,
                            services.pkcs11FallbackModulePath ? services.pkcs11FallbackModulePath()
                                                              : std::string());
        case StoreChoice::WindowsPersonalStore:
            break;
    }
    if (services.findPersonalStores) {
        std::optional<PersonalStoreEntry> chosen =
            ChoosePersonalStore(services.findPersonalStores, ui);
        if (!chosen) return false;
        store = std::move(*chosen);
    } else {
        store.open = services.openPersonalStore;
    }
    return CollectFromPersonalStore(run, ui, store.open);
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
// False when the file choice was cancelled.
bool LookUp(bool archiveSwitch, RenewalRun& run, UserInterface& ui,
            const WorkflowServices& services, std::string& errorText) {
    if (!archiveSwitch) {
        run.newCertificates = services.queryRepository(run.queryBody, errorText);
        return true;
    }
    const std::optional<std::string> path =
        ui.ChooseFileToOpen(VtrCommon::LoadString(kStringZipFilter));
    if (!path) return false;
    run.newCertificates = services.readArchive(*path, errorText);
    return true;
}

// An old certificate that was attempted but is not among the replaced ones failed.
bool AnyReplacementFailed(const RenewalOutcome& outcome) {
    for (X509* certificate : outcome.processedCertificates) {
        const auto renewed =
            outcome.renewedFingerprints.find(GetCertificateFingerprint(certificate));
        if (renewed == outcome.renewedFingerprints.end() || renewed->second.empty()) return true;
    }
    return false;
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

    OpenedCard card;
    PersonalStoreEntry store;
    if (!Collect(choice, run, ui, services, card, store)) return result;

    run.queryBody = BuildQueryBody(run.keyIdentifiers);
    std::string errorText;
    if (!LookUp(archiveSwitch, run, ui, services, errorText)) return result;
    if (run.newCertificates.empty()) {
        if (!errorText.empty()) {
            ui.ShowMessage(errorText, MessageIcon::Error);
        } else {
            ui.ShowPlainMessage(VtrCommon::LoadString(kStringNoCertificates));
        }
        return result;
    }
    run.newCertificateMap = BuildFingerprintMap(run.newCertificates.view());

    const RenewalSource& source = *run.source;
    ProposalModel model(source, run.newCertificateMap);
    TaskFailureWatch watchedUi(ui);
    result.reachedRenewStep = true;
    result.confirmed = ui.RunRenewStep(model, [&]() {
        if (services.apply) {
            return services.apply(model, source, run.newCertificateMap, watchedUi, run.outcome);
        }
        const PersonalStoreOpener& openStore = store.open ? store.open : services.openPersonalStore;
        return ApplyRenewal(model, source, run.newCertificateMap, watchedUi, run.outcome, openStore,
                            InUseWarning(store, watchedUi));
    });
    if (!result.confirmed) return result;

    result.operationFailed = watchedUi.AnyTaskFailed() || AnyReplacementFailed(run.outcome);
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
