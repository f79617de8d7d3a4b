#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/CertificateCheck.h"
#include "app/PersonalStores.h"
#include "app/StoreKinds.h"
#include "app/UserInterface.h"
#include "app/WorkflowServices.h"

struct StoreSettings;

// One store of a run: its kind and where it is. `where` names the store for a look and,
// for a renewal, the file when it was named before the run; `personalStore` is the personal
// store a renewal works on when it was chosen or found before the run. `label` names the
// store in messages while it is read in a run over several stores (empty: `where.name`).
struct PlannedStore {
    CheckStore where;
    std::optional<PersonalStoreEntry> personalStore;
    std::string label;
    // What the store needs beyond where it is, set by its kind when it listed the store (the
    // token's name and the card modules tried once for the run); none by default.
    std::function<void(StoreSettings&)> settle;
};

// A run is a plan of stores: the check's set, every store, or the store the person chooses.
// The front end chooses the plan; each store is read through its kind's seam (Look or
// Open), all readings are paired with the renewed certificates in one place, and the one
// result is read by the check, or applied and reported by a renewal.
struct RunPlan {
    std::vector<PlannedStore> stores;
    // Several stores in one run: each is read behind its own scoped interface, one that
    // holds nothing is passed over, one that cannot be read is told and the others go on,
    // and each row of the proposals names its store. Otherwise the one store is read with
    // the person's own interface and a store that cannot be read stops the run.
    bool severalStores = false;
};

// A renewal of one store of `kind`; the store asks the person where it is when it opens.
RunPlan PlanOneStore(StoreKindId kind);

// A renewal of every store: each personal store of `personalStores`, each PKCS#12 file of
// `pfxFiles` (as given), each file of `otherFiles` and, with `card`, the card's token.
RunPlan PlanEveryStore(const std::vector<PersonalStoreEntry>& personalStores,
                       const std::vector<std::string>& pfxFiles, bool card,
                       const std::vector<NamedStoreFile>& otherFiles = {});

// The personal stores a run finds: the services' finder, or else the user's databases
// (FindUserPersonalStores).
std::vector<PersonalStoreEntry> FindRunPersonalStores(const WorkflowServices& services);
