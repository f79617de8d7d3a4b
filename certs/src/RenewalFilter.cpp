#include "certs/RenewalFilter.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "certs/Fingerprint.h"
#include "certs/Hex.h"

namespace {

struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};

std::string Sha1Hex(const std::vector<unsigned char>& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    return BytesToHex(digest, sizeof digest);
}

// A coordinate of an EC key as exactly `width` big-endian bytes; empty when it cannot be had.
std::vector<unsigned char> Coordinate(const EVP_PKEY* key, const char* name, size_t width) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
    const std::unique_ptr<BIGNUM, BignumDeleter> number(raw);
    std::vector<unsigned char> bytes(width);
    if (BN_bn2binpad(number.get(), bytes.data(), static_cast<int>(width)) < 0) return {};
    return bytes;
}

// An EC point encoded the other way (compressed for uncompressed and back). A store may
// hold the point in one form and the authority certify it in the other: both are the same
// key, and the run's key identifier is of the form the store holds.
std::vector<unsigned char> OtherPointForm(X509* certificate, const unsigned char* point,
                                          size_t length) {
    if (length >= 3 && length % 2 == 1 && point[0] == 0x04) {
        const size_t half = (length - 1) / 2;
        std::vector<unsigned char> compressed(point, point + 1 + half);
        compressed[0] = static_cast<unsigned char>(0x02 | (point[length - 1] & 1));
        return compressed;
    }
    if (length >= 2 && (point[0] == 0x02 || point[0] == 0x03)) {
        const EVP_PKEY* key = X509_get0_pubkey(certificate);
        if (key == nullptr) return {};
        const std::vector<unsigned char> x = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X, length - 1);
        const std::vector<unsigned char> y = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y, length - 1);
        if (x.empty() || y.empty()) return {};
        std::vector<unsigned char> uncompressed{0x04};
        uncompressed.insert(uncompressed.end(), x.begin(), x.end());
        uncompressed.insert(uncompressed.end(), y.begin(), y.end());
        return uncompressed;
    }
    return {};
}

}  // namespace

bool RenewalFilter::Keeps(X509* certificate) {
    if (certificate == nullptr) return false;
    if (keyIdentifiers_.empty() || X509_check_ca(certificate) != 0 || IsForKeyOfRun(certificate)) {
        return true;
    }
    ++leftOut_;
    return false;
}

bool RenewalFilter::IsForKeyOfRun(X509* certificate) const {
    if (keyIdentifiers_.contains(GetKeyIdentifier(certificate))) return true;
    if (const ASN1_OCTET_STRING* stated = X509_get0_subject_key_id(certificate);
        stated != nullptr &&
        keyIdentifiers_.contains(BytesToHex(ASN1_STRING_get0_data(stated),
                                            static_cast<size_t>(ASN1_STRING_length(stated))))) {
        return true;
    }
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* point = nullptr;
    int length = 0;
    if (X509_PUBKEY_get0_param(&algorithm, &point, &length, nullptr,
                               X509_get_X509_PUBKEY(certificate)) != 1 ||
        length <= 0 || OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) {
        return false;
    }
    // Failures here only mean "not the run's": they must not reach the caller's queue.
    ERR_set_mark();
    const std::vector<unsigned char> other =
        OtherPointForm(certificate, point, static_cast<size_t>(length));
    ERR_pop_to_mark();
    return !other.empty() && keyIdentifiers_.contains(Sha1Hex(other));
}
