#pragma once

#include <string>
#include <vector>

#include "app/RunPlan.h"
#include "app/StoreKinds.h"
#include "app/UserInterface.h"
#include "app/WorkflowServices.h"

// A store that a run over several stores found or was given but could not read: its name
// as the proposals would show it and why (SkippedStore, which the result tells too).
using UnreadStore = SkippedStore;

// How one renewal run ended.
struct WorkflowResult {
    // The run reached the renew step: the store choice closes and the program ends. False
    // when it stopped earlier with a message or a cancelled prompt.
    bool reachedRenewStep = false;
    // The renew step ended with OK and its operations were carried out.
    bool confirmed = false;
    // Some operation that was carried out failed: a certificate that was not replaced, or
    // a card task that did not succeed.
    bool operationFailed = false;
    // Runs over several stores: the stores that could not be read (so were not renewed).
    std::vector<UnreadStore> storesNotRead;
};

// One renewal run, from the store choice to the result: collects the candidates of the
// chosen store, looks up their renewals in the repository (or, with the archive switch,
// in a ZIP file the person chooses), lets the person choose in the renew step and carries
// the choice out, then shows the result or, for the card, tidies the personal store.
// Everything the run made is released before it returns, in a fixed order, on every path.
WorkflowResult RunRenewalWorkflow(StoreKindId choice, bool archiveSwitch, UserInterface& ui,
                                  const WorkflowServices& services = DefaultWorkflowServices());

// One renewal run over the stores of a plan the front end chose (PlanEveryStore): as above,
// over each store of the plan. A plan without stores is told ("no personal store").
WorkflowResult RunPlannedRenewal(const RunPlan& plan, bool archiveSwitch, UserInterface& ui,
                                 const WorkflowServices& services = DefaultWorkflowServices());

// One run over every store: every personal store found (WorkflowServices::findPersonalStores,
// else the user's), each PKCS#12 file of `pfxFiles` and, with `card`, the card's token. Each
// store is collected by its own branch; a store without candidates is passed over and one
// that cannot be read is told and makes the run end as failed. One lookup for every key,
// one proposal list whose rows name their store, one apply step, one result.
WorkflowResult RunEveryStoreWorkflow(const std::vector<std::string>& pfxFiles, bool card,
                                     bool archiveSwitch, UserInterface& ui,
                                     const WorkflowServices& services = DefaultWorkflowServices());
