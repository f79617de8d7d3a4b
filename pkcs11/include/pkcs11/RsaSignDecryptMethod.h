#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "certs/OpenSslPtr.h"
#include "pkcs11/TokenKeyReference.h"

// An OpenSSL RSA method whose signing (PKCS #1 v1.5 with SHA-1, SHA-256, SHA-384 or
// SHA-512) and private decryption run on the token named by the key's TokenKeyReference.
// Public encryption and decryption and private encryption refuse (-1). Verification
// through the method refuses too (returns 0): the token's public half is not consulted;
// verify with the plain public key instead. The method lives as long as the process.
const RSA_METHOD* GetRsaSignDecryptMethod();

// An RSA key with the public half of `publicKey` whose private operations go to the token
// through GetRsaSignDecryptMethod. `reference` is borrowed and must outlive the key. Null
// when `publicKey` is not RSA or memory runs out.
EvpPkeyPtr CreateTokenRsaKey(const EVP_PKEY* publicKey, TokenKeyReference* reference);
