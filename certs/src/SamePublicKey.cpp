/*
 * Compares public keys, given directly or taken from certificates; a null on either side, or on
 * both, counts as not the same.
 */
#include "certs/SamePublicKey.h"

#include <openssl/err.h>

bool IsSamePublicKey(const EVP_PKEY* a, const EVP_PKEY* b) {
    if (a == nullptr || b == nullptr) return false;
    ERR_set_mark();
    // Negative results, as for keys of different types, also mean not the same; the mark limits
    // the cleanup to errors queued here.
    const bool same = EVP_PKEY_eq(a, b) == 1;
    ERR_pop_to_mark();
    return same;
}

bool CertificateHasKey(const X509* certificate, const EVP_PKEY* key) {
    return certificate != nullptr && IsSamePublicKey(X509_get0_pubkey(certificate), key);
}

bool HaveSamePublicKey(const X509* a, const X509* b) {
    return a != nullptr && b != nullptr &&
           IsSamePublicKey(X509_get0_pubkey(a), X509_get0_pubkey(b));
}
