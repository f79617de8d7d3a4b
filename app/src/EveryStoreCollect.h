#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/CertificateStore.h"
#include "app/PersonalStores.h"
#include "app/ProposalModel.h"
#include "app/RenewalWorkflow.h"
#include "app/StoreReading.h"
#include "app/UserInterface.h"
#include "app/WorkflowServices.h"
#include "certs/RenewalVerifier.h"

// What a run over several stores renews besides the personal stores found.
struct EveryStoreRequest {
    std::vector<std::string> pfxFiles;  // each PKCS#12 file, as given
    bool card = false;                  // the card's token too
};

// One store of such a run: its seam and what the seam read and holds.
struct CollectedRunStore {
    std::unique_ptr<CertificateStore> store;
    StoreReading reading;
    std::string name;  // for the rows of the proposals
    // Judges the renewals for this store (its own anchors); made once the renewals are in.
    std::unique_ptr<RenewalVerifier> verifier;
};

struct EveryStoreCollection {
    std::vector<std::unique_ptr<CollectedRunStore>> stores;  // those with candidates
    // Stores found or named that could not be read (told already), with the reason.
    std::vector<UnreadStore> notRead;
};

// Opens every personal store of `personalStores`, each PKCS#12 file and the card, each
// through its own seam. A store without candidates is passed over (an event says so); one
// that cannot be read has been told, with its name, and is counted.
EveryStoreCollection CollectEveryStore(const std::vector<PersonalStoreEntry>& personalStores,
                                       const EveryStoreRequest& request,
                                       const IssuerNameSet& issuerNames, UserInterface& ui,
                                       const WorkflowServices& services);

// The key identifiers of every collected store.
KeyIdentifierSet AllKeyIdentifiers(const EveryStoreCollection& collection);

// Gives each store its verifier, as a run over that store alone would make it, with the
// certificates that came with the renewals (`delivered`, borrowed).
void MakeStoreVerifiers(const IssuerNameSet& issuerNames, EveryStoreCollection& collection,
                        const OwnedCertificateSet& delivered,
                        const RenewalVerifier::IssuerFetch& fetchIssuers);

// The proposal list's stores, in the order of the collection, each with its verifier.
std::vector<ProposalStore> ProposalStoresOf(const EveryStoreCollection& collection);

// Adds one store's outcome to the run's.
void MergeOutcome(RenewalOutcome& into, RenewalOutcome from);
