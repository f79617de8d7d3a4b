#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

// The one answer to "do these hold the same public key": EVP_PKEY_eq answers 1. A missing
// key, keys of different algorithms and keys the library cannot compare are not the same.
// A private key compares by its public half. Leaves no error on the OpenSSL error queue.
bool IsSamePublicKey(const EVP_PKEY* a, const EVP_PKEY* b);

// The certificate's public key is `key` (a public or private key).
bool CertificateHasKey(const X509* certificate, const EVP_PKEY* key);

// Both certificates hold the same public key.
bool HaveSamePublicKey(const X509* a, const X509* b);
