#pragma once

#include <functional>
#include <vector>

#include "app/ProposalModel.h"
#include "app/RenewalOutcome.h"
#include "app/RenewalSource.h"
#include "app/UserInterface.h"
#include "certs/CertificateSet.h"
#include "stores/PersonalStore.h"

// Carries out the ticked proposals of `model` (built from `source` and `renewed`) and
// records in `outcome`, cleared first, what was attempted and what was done.
//
// Card: the operations run on a worker thread behind the task list (ui.RunTasks with
// "Renew certificates"); afterwards every operation that replaced a certificate puts the
// old certificate into processedCertificates and, when the new certificate was written,
// old -> new fingerprint into renewedFingerprints. Nothing to do on the card ends without showing
// anything.
//
// Store: the ticked rows whose choice names another certificate are replaced; with none,
// "Nothing to do!" is shown and NothingToDo returned (the proposals stay open). A PKCS#12
// file gets only the first replacement (smallest old fingerprint) written into a new file
// beside it; the personal store that `openStore` opens gets all of them, after
// `beforeStoreChange` (when given) had its say. A cancelled password prompt of the store
// returns Cancelled without a message.
ApplyStatus ApplyRenewal(const ProposalModel& model, const RenewalSource& source,
                         const NewCertificateMap& renewed, UserInterface& ui,
                         RenewalOutcome& outcome,
                         const PersonalStoreOpener& openStore = OpenPersonalStore,
                         const std::function<void()>& beforeStoreChange = {});

// A personal store among several renewed in one run, as the apply step reaches it.
struct StoreApplyTarget {
    PersonalStoreOpener open;                 // opens it for changing; empty: OpenPersonalStore
    std::function<void()> beforeChange = {};  // told before it is changed; may be empty
};

// Carries out the ticked proposals of a list over several stores (ProposalModel with
// several ProposalStores): each store's rows in that store (`targets`, by store position,
// reach the personal stores), the card's on the card. Nothing ticked anywhere shows
// "Nothing to do!" and returns NothingToDo. A store whose password question is cancelled
// is left as it was, its rows failed with that reason, and the others go on.
ApplyStatus ApplyRenewalToStores(const ProposalModel& model, const NewCertificateMap& renewed,
                                 UserInterface& ui, RenewalOutcome& outcome,
                                 const std::vector<StoreApplyTarget>& targets);
