#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/ApplyRenewal.h"
#include "app/CardBranch.h"
#include "app/PersonalStores.h"
#include "app/RenewalRun.h"
#include "app/UserInterface.h"
#include "app/WorkflowServices.h"
#include "certs/RenewalIssuers.h"

// What a run over several stores renews besides the personal stores found.
struct EveryStoreRequest {
    std::vector<std::string> pfxFiles;  // each PKCS#12 file, as given
    bool card = false;                  // the card's token too
};

// One store of such a run as its branch collected it: the run's holders for it (candidates,
// key identifiers, source; for the card the module, session and login), and how the apply
// step reaches it again.
struct CollectedRunStore {
    std::string name;
    std::unique_ptr<RenewalRun> run;
    PersonalStoreEntry personalStore;  // personal stores: open, inUse
    OpenedCard card;                   // the card: its token label
};

struct EveryStoreCollection {
    std::vector<std::unique_ptr<CollectedRunStore>> stores;  // those with candidates
    size_t notRead = 0;  // stores found or named that could not be read (told already)
};

// Collects every personal store `personalStores` lists, each PKCS#12 file and the card,
// each through its own branch. A store without candidates is passed over (an event says
// so); one that cannot be read has been told, with its name, and is counted.
EveryStoreCollection CollectEveryStore(const std::vector<PersonalStoreEntry>& personalStores,
                                       const EveryStoreRequest& request, UserInterface& ui,
                                       const WorkflowServices& services);

// The key identifiers of every collected store.
KeyIdentifierSet AllKeyIdentifiers(const EveryStoreCollection& collection);

// The issuer rule over every certificate at hand in all the stores (the user's own) and
// those that came with the renewals (`delivered`).
RenewalIssuers IssuersOfStores(const EveryStoreCollection& collection,
                               const OwnedCertificateSet& delivered);

// The proposal list's stores, in the order of the collection.
std::vector<ProposalStore> ProposalStoresOf(const EveryStoreCollection& collection);
