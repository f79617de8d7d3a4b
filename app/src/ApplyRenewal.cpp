#include "app/ApplyRenewal.h"

#include "app/CertificateStore.h"

ApplyStatus ApplyRenewal(const ProposalModel& model, const RenewalSource& source,
                         const NewCertificateMap& renewed, UserInterface& ui,
                         RenewalOutcome& outcome, const PersonalStoreOpener& openStore) {
    (void)renewed;  // the model borrows the same map
    WorkflowServices services;
    services.openPersonalStore = openStore;
    StoreSettings settings;
    settings.services = &services;
    PersonalStoreEntry entry;
    entry.open = openStore;
    settings.personalStore = std::move(entry);
    const CheckStoreKind kind = source.IsCard()      ? CheckStoreKind::Card
                                : source.IsPfxFile() ? CheckStoreKind::PfxFile
                                                     : CheckStoreKind::PersonalStore;
    return MakeCertificateStore(kind, std::move(settings))->Apply(model, ui, outcome);
}
