#pragma once

#include "app/StoreChoice.h"
#include "app/UserInterface.h"
#include "app/WorkflowServices.h"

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
};

// One renewal run, from the store choice to the result: collects the candidates of the
// chosen store, looks up their renewals in the repository (or, with the archive switch,
// in a ZIP file the person chooses), lets the person choose in the renew step and carries
// the choice out, then shows the result or, for the card, tidies the personal store.
// Everything the run made is released before it returns, in a fixed order, on every path.
WorkflowResult RunRenewalWorkflow(StoreChoice choice, bool archiveSwitch, UserInterface& ui,
                                  const WorkflowServices& services = DefaultWorkflowServices());
