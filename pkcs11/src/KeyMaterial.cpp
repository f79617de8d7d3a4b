/*
 * Builds OpenSSL public keys from attribute bytes and takes OpenSSL keys apart into such bytes.
 * RSA keys are assembled from two numbers through the parameter builder, while EC keys are put
 * together as DER and decoded. In the other direction the numbers of both key kinds go through the
 * BignumParam overloads, one for public bytes and one for secrets. What OpenSSL allocates is put
 * under a smart pointer with a matching deleter, so early returns release it. Failure is reported
 * as null or false, without a reason.
 */
#include "KeyMaterial.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <iterator>
#include <memory>

namespace {

// Clears the number before freeing it, because private exponents and primes pass through this type
// as well as public numbers.
struct BignumDeleter {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;
struct ParamBuildDeleter {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyContextDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct OctetStringDeleter {
    void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};
struct OpenSslBufferDeleter {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// Reads big-endian bytes. Leading zero bytes do not change the number, so a padded modulus gives
// the same key as a minimal one. Null when OpenSSL cannot allocate.
BignumPtr ToBignum(const ByteString& bytes) {
    return BignumPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

bool BignumParam(const EVP_PKEY* key, const char* name, ByteString& bytes) {
    // The null pointer makes OpenSSL allocate the number, which then belongs to this function;
    // `number` takes it over at once.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
    const BignumPtr number(raw);
    // BN_num_bytes leaves out leading zeroes: 65537 takes three bytes, 01 00 01, and zero takes
    // none. BN_bn2bin writes exactly that many, so the buffer must be sized first.
    bytes.assign(static_cast<size_t>(BN_num_bytes(number.get())), 0);
    BN_bn2bin(number.get(), bytes.data());
    return true;
}

// A private number, read into a secret.
bool BignumParam(const EVP_PKEY* key, const char* name, SecretString& bytes) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
    const BignumPtr number(raw);
    bytes.Resize(static_cast<size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), bytes.bytes());
    return true;
}

// A DER tag and length.
void AppendHeader(ByteString& der, unsigned char tag, size_t length) {
    der.push_back(tag);
    // Lengths below 128 fit in one byte. Longer ones take a byte of 0x80 plus the count of length
    // bytes, then the length itself, high byte first: 300 becomes 82 01 2c.
    if (length < 0x80) {
        der.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char bytes[sizeof(size_t)];
    size_t count = 0;
    // Collects the length low byte first, 2c then 01 for 300; the loop below empties the array
    // from its end to turn the order round.
    for (size_t rest = length; rest != 0; rest >>= 8) bytes[count++] = rest & 0xff;
    der.push_back(static_cast<unsigned char>(0x80 | count));
    while (count > 0) der.push_back(bytes[--count]);
}

// The key is decoded from the SubjectPublicKeyInfo the parameters and the point make, as a
// certificate's key is: OpenSSL then knows the point's coordinates (a parameters-only key
// given its point afterwards does not tell them), and named curves and explicit
// parameters are read alike. A point off the curve gives no key.
EvpPkeyPtr EcKeyWithPoint(const ByteString& ecParameters, const unsigned char* point,
                          size_t length) {
    static constexpr unsigned char kEcPublicKeyOid[] = {0x06, 0x07, 0x2a, 0x86, 0x48,
                                                        0xce, 0x3d, 0x02, 0x01};
    if (length == 0) return nullptr;
    // Each inner part is finished before its outer header is written, because a DER header needs
    // the length of what follows: the algorithm sequence, then the bit string, then the sequence
    // around both.
    ByteString algorithm;
    AppendHeader(algorithm, 0x30, sizeof kEcPublicKeyOid + ecParameters.size());
    algorithm.insert(algorithm.end(), std::begin(kEcPublicKeyOid), std::end(kEcPublicKeyOid));
    algorithm.insert(algorithm.end(), ecParameters.begin(), ecParameters.end());
    ByteString bits;
    // The extra byte is the count of unused bits, which a DER BIT STRING holds ahead of its
    // content.
    AppendHeader(bits, 0x03, length + 1);
    bits.push_back(0);  // no unused bits
    bits.insert(bits.end(), point, point + length);
    ByteString info;
    AppendHeader(info, 0x30, algorithm.size() + bits.size());
    info.insert(info.end(), algorithm.begin(), algorithm.end());
    info.insert(info.end(), bits.begin(), bits.end());
    const unsigned char* cursor = info.data();
    EvpPkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(info.size())));
    // The decoder moves `cursor` past what it read, so bytes left over, for example behind
    // malformed parameters, mean no key. The error queue is emptied because a failed attempt is
    // normal here: EcPublicKeyFromAttributes may go on to a second reading.
    if (!key || cursor != info.data() + info.size() || !EVP_PKEY_is_a(key.get(), "EC")) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

}  // namespace

// The builder refers to `n` and `e` until OSSL_PARAM_BLD_to_param has made the parameter array, so
// both must live until then. An empty number is refused at the start, as it would otherwise be
// read as zero.
EvpPkeyPtr RsaPublicKeyFromAttributes(const ByteString& modulus, const ByteString& exponent) {
    if (modulus.empty() || exponent.empty()) return nullptr;
    const BignumPtr n = ToBignum(modulus);
    const BignumPtr e = ToBignum(exponent);
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> builder(OSSL_PARAM_BLD_new());
    if (!n || !e || !builder) return nullptr;
    if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    // EVP_PKEY_fromdata allocates the key when it is handed a null one; the returned pointer takes
    // ownership.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return EvpPkeyPtr(key);
}

EvpPkeyPtr EcPublicKeyFromAttributes(const ByteString& ecParameters, const ByteString& ecPoint) {
    if (ecParameters.empty() || ecPoint.empty()) return nullptr;
    // A DER OCTET STRING that spans the whole value holds the point. A bare uncompressed
    // point also starts with 0x04 and may parse as one by chance, so the bare reading is
    // tried whenever the unwrapped one does not give a key.
    const unsigned char* cursor = ecPoint.data();
    std::unique_ptr<ASN1_OCTET_STRING, OctetStringDeleter> wrapped(
        d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(ecPoint.size())));
    // A bare 65-byte point whose second byte is 0x3f parses as an octet string of 63 bytes and
    // ends exactly here, so this check alone does not prove the value was wrapped; the 63 bytes
    // then have to give a key too.
    if (wrapped && cursor == ecPoint.data() + ecPoint.size()) {
        EvpPkeyPtr key = EcKeyWithPoint(ecParameters, ASN1_STRING_get0_data(wrapped.get()),
                                        static_cast<size_t>(ASN1_STRING_length(wrapped.get())));
        if (key) return key;
    }
    return EcKeyWithPoint(ecParameters, ecPoint.data(), ecPoint.size());
}

// A null key counts as Other. So does an RSA-PSS key, which OpenSSL gives a type of its own.
KeyKind GetKeyKind(const EVP_PKEY* key) {
    if (key == nullptr) return KeyKind::Other;
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            return KeyKind::Rsa;
        case EVP_PKEY_EC:
            return KeyKind::Ec;
        default:
            return KeyKind::Other;
    }
}

// Stops at the first missing part, so after a failure `modulus` may already be filled.
bool GetRsaPublicParts(const EVP_PKEY* key, ByteString& modulus, ByteString& publicExponent) {
    return BignumParam(key, OSSL_PKEY_PARAM_RSA_N, modulus) &&
           BignumParam(key, OSSL_PKEY_PARAM_RSA_E, publicExponent);
}

// Needs the primes and the three values derived from them as well: a key that holds only modulus
// and exponents fails. Parts read before the failure stay in `parts`.
bool GetRsaPrivateParts(const EVP_PKEY* key, RsaPrivateParts& parts) {
    return BignumParam(key, OSSL_PKEY_PARAM_RSA_N, parts.modulus) &&
           BignumParam(key, OSSL_PKEY_PARAM_RSA_E, parts.publicExponent) &&
           BignumParam(key, OSSL_PKEY_PARAM_RSA_D, parts.privateExponent) &&
           BignumParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1, parts.prime1) &&
           BignumParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2, parts.prime2) &&
           BignumParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, parts.exponent1) &&
           BignumParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, parts.exponent2) &&
           BignumParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, parts.coefficient);
}

bool GetEcParameters(const EVP_PKEY* key, ByteString& derParameters) {
    // With a null pointer i2d_KeyParams allocates the buffer itself, and `owned` frees it once the
    // bytes are copied. The same pattern serves the encodings in GetEcPointOctetString.
    unsigned char* der = nullptr;
    const int length = i2d_KeyParams(key, &der);
    if (length <= 0) return false;
    const std::unique_ptr<unsigned char, OpenSslBufferDeleter> owned(der);
    derParameters.assign(der, der + length);
    return true;
}

// Gives the wrapped form that EcPublicKeyFromAttributes tries first. An uncompressed P-256 point
// of 65 bytes becomes 67: tag 04, length 41, then the point.
bool GetEcPointOctetString(const EVP_PKEY* key, ByteString& derPoint) {
    unsigned char* point = nullptr;
    const size_t length = EVP_PKEY_get1_encoded_public_key(const_cast<EVP_PKEY*>(key), &point);
    if (length == 0) return false;
    const std::unique_ptr<unsigned char, OpenSslBufferDeleter> ownedPoint(point);
    std::unique_ptr<ASN1_OCTET_STRING, OctetStringDeleter> wrapped(ASN1_OCTET_STRING_new());
    if (!wrapped || ASN1_OCTET_STRING_set(wrapped.get(), point, static_cast<int>(length)) != 1) {
        return false;
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_ASN1_OCTET_STRING(wrapped.get(), &der);
    if (derLength <= 0) return false;
    const std::unique_ptr<unsigned char, OpenSslBufferDeleter> ownedDer(der);
    derPoint.assign(der, der + derLength);
    return true;
}

// The value has minimal length and is not padded to the curve size: a P-256 private value with one
// leading zero byte comes out as 31 bytes.
bool GetEcPrivateValue(const EVP_PKEY* key, SecretString& value) {
    return BignumParam(key, OSSL_PKEY_PARAM_PRIV_KEY, value);
}
