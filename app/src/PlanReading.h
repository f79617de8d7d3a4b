#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/CertificateStore.h"
#include "app/ProposalModel.h"
#include "app/RenewalWorkflow.h"
#include "app/RunPlan.h"
#include "app/StoreReading.h"
#include "app/UserInterface.h"
#include "app/WorkflowServices.h"
#include "certs/RenewalVerifier.h"

// One store of a run as read: its seam (a renewal's; none for a look), what it read and
// holds, and where it is.
struct RunStore {
    std::unique_ptr<CertificateStore> store;
    // Never null; not movable itself, since its source points into it.
    std::unique_ptr<StoreReading> reading = std::make_unique<StoreReading>();
    CheckStore where;  // the planned store, with the location the reading found
    std::string name;  // for the rows of the proposals of several stores; empty for one
    // Judges the renewals for this store (its own anchors); made once the renewals are in.
    std::unique_ptr<RenewalVerifier> verifier;
};

// What reading a plan found: the stores read, in the order of the plan.
struct PlanReading {
    std::vector<std::unique_ptr<RunStore>> stores;  // those with candidates
    // A renewal over several stores: those found or named that could not be read (told
    // already), with the reason.
    std::vector<UnreadStore> notRead;
};

// Opens every store of `plan` for a renewal, each through its own seam (see RunPlan for one
// store and several). One store that cannot be read leaves the reading empty: the message
// was shown through `ui`.
PlanReading OpenPlan(const RunPlan& plan, const IssuerNameSet& issuerNames, UserInterface& ui,
                     const WorkflowServices& services);

// Looks at every store of `plan` with the settings every store shares (`common`: the
// services, the issuers, the token's name) and `settingsFor` adding a store's own; a store
// that cannot be read goes to `notRead`.
void LookPlan(const RunPlan& plan, const StoreSettings& common,
              const std::function<void(const CheckStore&, StoreSettings&)>& settingsFor,
              PlanReading& reading, std::vector<StoreNotRead>& notRead);

// The key identifiers of every store read.
KeyIdentifierSet AllKeyIdentifiers(const PlanReading& reading);

// Pairs every reading with the renewed certificates: gives each store its verifier, as the
// genuine-renewal rule makes it for that store, with the certificates that came with the
// renewals (`delivered`, borrowed), and returns the proposals' stores in the order read.
std::vector<ProposalStore> PairPlan(const IssuerNameSet& issuerNames, PlanReading& reading,
                                    const OwnedCertificateSet& delivered,
                                    const RenewalVerifier::IssuerFetch& fetchIssuers);

// Adds one store's outcome to the run's.
void MergeOutcome(RenewalOutcome& into, RenewalOutcome from);
