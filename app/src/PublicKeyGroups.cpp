#include "app/PublicKeyGroups.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "certs/DerEncoding.h"

namespace {

struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;

// Appends a non-negative number as a 4-byte length and its big-endian bytes without
// leading zeros, so that no two different lists of numbers give the same text.
void AppendNumber(std::string& text, const unsigned char* bytes, size_t length) {
    while (length > 0 && *bytes == 0) {
        ++bytes;
        --length;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        text.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    text.append(reinterpret_cast<const char*>(bytes), length);
}

constexpr char kEcTag = 'E';
constexpr char kRsaTag = 'R';
constexpr char kDerTag = 'D';

std::optional<std::string> NumbersText(const EVP_PKEY* key, char tag,
                                       std::initializer_list<const char*> names) {
    std::string text(1, tag);
    for (const char* name : names) {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::nullopt;
        const BignumPtr number(raw);
        if (BN_is_negative(number.get())) return std::nullopt;
        std::string bytes(static_cast<size_t>(BN_num_bytes(number.get())), '\0');
        BN_bn2bin(number.get(), reinterpret_cast<unsigned char*>(bytes.data()));
        AppendNumber(text, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    return text;
}

std::optional<std::string> SubjectPublicKeyInfoText(const EVP_PKEY* key) {
    const std::vector<unsigned char> der = EncodeDer(i2d_PUBKEY, key);
    if (der.empty()) return std::nullopt;
    std::string text(1, kDerTag);
    text.append(der.begin(), der.end());
    return text;
}

std::optional<std::string> KeyText(const EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2")) {
        return NumbersText(key, kEcTag, {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y});
    }
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS")) {
        return NumbersText(key, kRsaTag, {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E});
    }
    return SubjectPublicKeyInfoText(key);
}

// Reads one DER tag and length; the content follows at `at` on success.
bool ReadHeader(const unsigned char*& at, const unsigned char* end, unsigned char tag,
                size_t& length) {
    if (end - at < 2 || *at++ != tag) return false;
    const unsigned char first = *at++;
    if (first < 0x80) {
        length = first;
    } else {
        const size_t count = first & 0x7f;
        if (count == 0 || count > sizeof(size_t) || static_cast<size_t>(end - at) < count)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | *at++;
    }
    return length <= static_cast<size_t>(end - at);
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }, both positive.
std::optional<std::string> RsaPublicKeyText(const unsigned char* der, size_t size) {
    const unsigned char* at = der;
    const unsigned char* end = der + size;
    size_t length = 0;
    if (!ReadHeader(at, end, 0x30, length) || at + length != end) return std::nullopt;
    std::string text(1, kRsaTag);
    for (int i = 0; i < 2; ++i) {
        if (!ReadHeader(at, end, 0x02, length) || length == 0 || (*at & 0x80) != 0)
            return std::nullopt;
        AppendNumber(text, at, length);
        at += length;
    }
    if (at != end) return std::nullopt;
    return text;
}

// The text straight from the encoded key, for the encodings that need no arithmetic.
std::optional<std::string> EncodedKeyText(X509* certificate) {
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* bytes = nullptr;
    int length = 0;
    if (X509_PUBKEY_get0_param(&algorithm, &bytes, &length, nullptr,
                               X509_get_X509_PUBKEY(certificate)) != 1 ||
        length <= 0) {
        return std::nullopt;
    }
    const size_t size = static_cast<size_t>(length);
    switch (OBJ_obj2nid(algorithm)) {
        case NID_X9_62_id_ecPublicKey:
            // An uncompressed point: 0x04, then x and y of equal length.
            if (size >= 3 && size % 2 == 1 && bytes[0] == 0x04) {
                const size_t half = (size - 1) / 2;
                std::string text(1, kEcTag);
                AppendNumber(text, bytes + 1, half);
                AppendNumber(text, bytes + 1 + half, half);
                return text;
            }
            return std::nullopt;
        case NID_rsaEncryption:
        case NID_rsassaPss:
            return RsaPublicKeyText(bytes, size);
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> CanonicalPublicKey(const EVP_PKEY* key) {
    if (key == nullptr) return std::nullopt;
    // Failures here only mean "no canonical text"; they must not reach the caller's queue.
    ERR_set_mark();
    std::optional<std::string> text = KeyText(key);
    ERR_pop_to_mark();
    return text;
}

std::optional<std::string> CanonicalPublicKey(X509* certificate) {
    if (certificate == nullptr) return std::nullopt;
    // The decoded key exists only when the encoding is a valid key (an EC point on its
    // curve, for one); without it the certificate has no key to compare.
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    if (std::optional<std::string> text = EncodedKeyText(certificate)) return text;
    return CanonicalPublicKey(key);
}
