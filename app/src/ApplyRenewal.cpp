/*
 * Puts the caller's personal store opener into the settings, builds the store that fits the
 * source's kind and returns the status of its Apply.
 */
#include "app/ApplyRenewal.h"

#include "app/CertificateStore.h"

ApplyStatus ApplyRenewal(const ProposalModel& model, const RenewalSource& source,
                         const NewCertificateMap& renewed, UserInterface& ui,
                         RenewalOutcome& outcome, const PersonalStoreOpener& openStore) {
    (void)renewed;  // the model borrows the same map
    WorkflowServices services;
    services.openPersonalStore = openStore;
    StoreSettings settings;
    // Only a pointer is kept, so services must stay alive until Apply returns.
    settings.services = &services;
    PersonalStoreEntry entry;
    entry.open = openStore;
    settings.personalStore = std::move(entry);
    return MakeCertificateStore(source.kind, std::move(settings))->Apply(model, ui, outcome);
}
