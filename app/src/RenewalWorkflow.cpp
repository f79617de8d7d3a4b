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
#include "common/StringTable.h"

namespace {

constexpr unsigned kStringZipFilter = 116;
constexpr unsigned kStringNoCertificates = 302;

// Runs the branch of the chosen store.
bool Collect(StoreChoice choice, RenewalRun& run, UserInterface& ui,
             const WorkflowServices& services, OpenedCard& card) {
    switch (choice) {
        case StoreChoice::PfxFile:
            return CollectFromPfxFile(run, ui);
        case StoreChoice::DotNetCard:
            return OpenCard(run, ui, services.pkcs11ModulePath(), card);
        case StoreChoice::WindowsPersonalStore:
            break;
    }
    return CollectFromPersonalStore(run, ui, services.openPersonalStore);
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
    // Declared first, released last: whatever the run made goes when it ends, in the order
    // its members give.
    RenewalRun run;
    run.issuerNames = AcceptedIssuerNames();

    OpenedCard card;
    if (!Collect(choice, run, ui, services, card)) return result;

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
        return ApplyRenewal(model, source, run.newCertificateMap, watchedUi, run.outcome,
                            services.openPersonalStore);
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
