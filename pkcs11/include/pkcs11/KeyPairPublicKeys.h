#pragma once

#include <vector>

#include "certs/OpenSslPtr.h"
#include "pkcs11/PKCS11Base.h"

// What the token itself says about the key pair under one ID, for deciding whether a
// certificate belongs there: whether a private key is under it, and the public keys it
// tells (an RSA private key's modulus and public exponent, every RSA or EC public key
// object under the ID). A key the token does not describe (an EC private key without its
// public key object) gives no public key.
struct KeyPairPublicKeys {
    bool privateKeyPresent = false;
    std::vector<EvpPkeyPtr> publicKeys;
};

// Nothing when the token could not be searched.
std::optional<KeyPairPublicKeys> ReadKeyPairPublicKeys(PKCS11Base& pkcs11, const ByteString& id);

// The CKA_ID of every private key object on the token, each once; nothing when the search
// failed. Needs the user's login where private keys are private objects.
std::optional<std::vector<ByteString>> PrivateKeyIds(PKCS11Base& pkcs11);
