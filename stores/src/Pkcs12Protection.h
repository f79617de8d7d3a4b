#pragma once

#include <openssl/pkcs12.h>

#include <optional>

#include "stores/Pkcs12Password.h"

// How one encrypted part of a PKCS#12 file is protected with PBES2: the cipher, the
// PBKDF2 pseudo-random function, the iteration count and the salt length.
struct Pbes2Protection {
    int cipherNid = 0;
    int prfNid = 0;
    int iterations = 0;
    int saltLength = 0;
};

// How one encrypted part is protected with one of PKCS#12's own password-based schemes
// (pbeWithSHA1And...): the scheme, the iteration count and the salt length.
struct LegacyPbeProtection {
    int nid = 0;
    int iterations = 0;
    int saltLength = 0;
};

// What a file's protection is, as far as a renewed copy must keep it: each encrypted part
// that uses PBES2 or an older PKCS#12 scheme, and the integrity MAC's digest and iteration
// count. Parts not protected at all, or with another scheme, are left unset.
struct Pkcs12Protection {
    std::optional<Pbes2Protection> key;           // the shrouded key bag
    std::optional<Pbes2Protection> certificates;  // the encrypted safe of certificates
    std::optional<LegacyPbeProtection> legacyKey;
    std::optional<LegacyPbeProtection> legacyCertificates;
    int macDigestNid = 0;  // 0: no MAC
    int macIterations = 0;

    bool UsesPbes2() const { return key.has_value() || certificates.has_value(); }
};

// Reads the protection of a container that `password` opens (the key bag may sit in an
// encrypted safe, which is then decrypted to find it).
Pkcs12Protection ReadPkcs12Protection(PKCS12* container, const Pkcs12PasswordBytes& password);
