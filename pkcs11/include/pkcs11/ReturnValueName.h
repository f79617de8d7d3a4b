#pragma once

#include <string>

#include "pkcs11/Cryptoki.h"

// A module's return value as Cryptoki names it ("CKR_PIN_INCORRECT"), or as "0x000000a0"
// for a value without a name here (vendor codes). Not translated: it is the module's word.
std::string ReturnValueName(CK_RV rv);
