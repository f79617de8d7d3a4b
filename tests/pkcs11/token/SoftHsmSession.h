#pragma once

#include <memory>

#include "pkcs11/PKCS11V220.h"
#include "token/SoftHsmToken.h"

// The token layer over SoftHSM2, with the slot of `token` (found by its label) selected.
// Null when the module cannot be loaded or the token is not found.
std::unique_ptr<PKCS11V220> OpenSoftHsm(const SoftHsmToken& token);

// Selects the slot whose token carries `label`; false when there is none.
bool SelectTokenByLabel(PKCS11Base& layer, const std::string& label);
