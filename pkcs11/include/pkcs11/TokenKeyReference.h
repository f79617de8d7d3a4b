#pragma once

#include <optional>
#include <string>

#include "common/SecretString.h"
#include "pkcs11/Cryptoki.h"

class PKCS11Base;

// Ties an OpenSSL RSA key to a private key on a token, for RsaSignDecryptMethod. It is
// attached to the key as its application data (index 0) and borrowed from whoever made it.
struct TokenKeyReference {
    PKCS11Base* token = nullptr;      // borrowed; must outlive every use of the key
    CK_OBJECT_HANDLE privateKey = 0;  // the private key object on the token
    std::optional<SecretString> pin;  // for keys that ask for the PIN on every use
};
