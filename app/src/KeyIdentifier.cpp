/*
 * Identifies a public key by the SHA-1 of its encoded key bits, without the algorithm that
 * accompanies them, and returns it as hex, or an empty string for a null key or a failed encoding.
 */
#include "app/KeyIdentifier.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include "certs/Hex.h"

namespace {
struct X509PubkeyDeleter {
    void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
};
}  // namespace

std::string GetPublicKeyIdentifier(EVP_PKEY* key) {
    if (key == nullptr) return {};
    X509_PUBKEY* raw = nullptr;
    if (X509_PUBKEY_set(&raw, key) != 1) return {};
    const std::unique_ptr<X509_PUBKEY, X509PubkeyDeleter> encoded(raw);
    const unsigned char* bits = nullptr;
    int length = 0;
    // The bits stay owned by `encoded`, which must live until the hash is done.
    if (X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, encoded.get()) != 1 ||
        length < 0) {
        return {};
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bits, static_cast<size_t>(length), digest);
    return BytesToHex(digest, sizeof digest);
}
