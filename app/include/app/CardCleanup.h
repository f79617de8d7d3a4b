#pragma once

#include <string>

#include "app/RenewalOutcome.h"
#include "app/UserInterface.h"
#include "stores/PersonalStore.h"

// After a confirmed card renewal: removes from the personal store the copies of the
// replaced card certificates (the old fingerprints of `renewedFingerprints`) whose key the
// store reports under `cardProviderName`, logs copies whose key lives elsewhere, and, when
// the card was changed, advises re-inserting the token. With nothing replaced the store is
// not opened at all (no password is asked). The card must be closed before.
void RemoveCardCertificateCopies(const RenewedFingerprintMap& renewedFingerprints,
                                 bool reinsertTokenAdvised, const std::string& cardProviderName,
                                 const PersonalStoreOpener& openStore, UserInterface& ui);
