#include "app/PublicKeyGroups.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <initializer_list>
#include <memory>

namespace {

struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;

// `tag` followed by each named number as a 4-byte length and its big-endian bytes, so that
// no two different lists give the same text.
std::optional<std::string> NumbersText(const EVP_PKEY* key, char tag,
                                       std::initializer_list<const char*> names) {
    std::string text(1, tag);
    for (const char* name : names) {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::nullopt;
        const BignumPtr number(raw);
        const int length = BN_num_bytes(number.get());
        for (int shift = 24; shift >= 0; shift -= 8) {
            text.push_back(static_cast<char>((length >> shift) & 0xff));
        }
        const size_t start = text.size();
        text.resize(start + static_cast<size_t>(length));
        BN_bn2bin(number.get(), reinterpret_cast<unsigned char*>(text.data() + start));
    }
    return text;
}

std::optional<std::string> SubjectPublicKeyInfoText(const EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) return std::nullopt;
    std::string text =
        "D" + std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return text;
}

std::optional<std::string> Canonical(const EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2")) {
        return NumbersText(key, 'E', {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y});
    }
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS")) {
        return NumbersText(key, 'R', {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E});
    }
    return SubjectPublicKeyInfoText(key);
}

}  // namespace

std::optional<std::string> CanonicalPublicKey(const EVP_PKEY* key) {
    if (key == nullptr) return std::nullopt;
    // Failures here only mean "no canonical text"; they must not reach the caller's queue.
    ERR_set_mark();
    std::optional<std::string> text = Canonical(key);
    ERR_pop_to_mark();
    return text;
}
