#pragma once

#include <openssl/evp.h>

#include <string>

// The key identifier of a bare public key: SHA-1 over the bits of its encoded subject
// public key, as hex text; the value a certificate for the same key yields. Empty when the
// key cannot be encoded.
std::string GetPublicKeyIdentifier(EVP_PKEY* key);
