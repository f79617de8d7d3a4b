#pragma once

#include <optional>
#include <string>

#include "app/PersonalStores.h"
#include "app/RenewalRun.h"
#include "app/UserInterface.h"
#include "stores/PersonalStore.h"

// Collects the renewal candidates of the personal store: certificates whose private key is
// held by one of the store's software providers and whose issuer is one of the run's
// accepted issuers. On success the run holds the candidates, their key identifiers and a
// personal-store source. On failure the message was shown and false is returned; a store
// that does not exist, or holds no database, is named by `location`. The store is not
// changed and is closed again before returning.
bool CollectFromPersonalStore(RenewalRun& run, UserInterface& ui,
                              const PersonalStoreOpener& openStore,
                              const std::string& location = PersonalStoreLocation());

// The store to work on: the only one found, or the one the person chooses among several.
// None found: a message says where stores are looked for. Nothing when the run stops.
std::optional<PersonalStoreEntry> ChoosePersonalStore(const PersonalStoreFinder& find,
                                                      UserInterface& ui);
