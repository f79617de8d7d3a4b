#pragma once

#include <string>

#include "app/RenewalRun.h"
#include "app/UserInterface.h"

// The card's PKCS#11 module: CERTREFRESH_PKCS11_MODULE when set and not empty, otherwise
// the vendor's module name "libgtop11dotnet.so", left to the dynamic loader's search.
std::string Pkcs11ModulePath();

// What the card branch hands on besides the run's holders.
struct OpenedCard {
    // The token's label: the key provider the personal store names for copies of the
    // card's certificates.
    std::string tokenLabel;
};

// Opens the card: loads the module at `modulePath` (or, when that fails and it is given,
// at `fallbackModulePath`; when neither loads, the message names each path and the
// loader's reason), selects the token among the slots whose token is initialised and
// writable (asking, with "label — slot description", when there are several), opens a read-write
// session, logs in (asking for the PIN unless the reader has a PIN pad), reads the token's objects
// and computes their key identifiers. On success the run holds the module, session, login and token
// content, its key identifiers and a card source; the session stays open and logged in. On failure
// the message was shown (none for a cancelled prompt) and false is returned; the run releases what
// was made.
bool OpenCard(RenewalRun& run, UserInterface& ui, const std::string& modulePath, OpenedCard& opened,
              const std::string& fallbackModulePath = {});

// Logs out, closes the session and releases the module, in this order.
void CloseCard(RenewalRun& run);

// The key identifiers of the token's certificates and bare public keys alike: no issuer
// filter applies on the card.
KeyIdentifierSet CardKeyIdentifiers(const TokenContent& content);
