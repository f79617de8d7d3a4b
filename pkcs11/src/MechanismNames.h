#pragma once

#include <string>

#include "pkcs11/Cryptoki.h"

// The display name of a mechanism type; unknown types as eight upper-case hex digits.
std::string MechanismName(CK_MECHANISM_TYPE type);
