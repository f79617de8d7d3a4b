// The RSA_METHOD interface is deprecated in OpenSSL 3 but still the way to route RSA
// operations of a key elsewhere; the warnings are silenced for this file only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "pkcs11/RsaSignDecryptMethod.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>

#include "pkcs11/PKCS11Base.h"

namespace {

constexpr int kTokenKeyReferenceIndex = 0;  // the RSA "application data" slot

// DER DigestInfo prefixes of PKCS #1 v1.5 (RFC 8017, section 9.2, note 1).
constexpr unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr unsigned char kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};
constexpr unsigned char kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x02, 0x05, 0x00, 0x04, 0x30};
constexpr unsigned char kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x03, 0x05, 0x00, 0x04, 0x40};

struct DigestInfoPrefix {
    int digestType;
    const unsigned char* bytes;
    size_t length;
};

// sizeof gives the prefix lengths because these are arrays, not pointers. A digest type without a
// row here cannot be signed.
constexpr DigestInfoPrefix kDigestInfoPrefixes[] = {
    {NID_sha1, kSha1Prefix, sizeof kSha1Prefix},
    {NID_sha256, kSha256Prefix, sizeof kSha256Prefix},
    {NID_sha384, kSha384Prefix, sizeof kSha384Prefix},
    {NID_sha512, kSha512Prefix, sizeof kSha512Prefix},
};

const DigestInfoPrefix* FindDigestInfoPrefix(int digestType) {
    for (const DigestInfoPrefix& prefix : kDigestInfoPrefixes) {
        if (prefix.digestType == digestType) return &prefix;
    }
    return nullptr;
}

// The pointer is the one CreateTokenRsaKey stored, or null for an RSA object that never got one,
// so callers check it.
const TokenKeyReference* ReferenceOf(const RSA* rsa) {
    return static_cast<const TokenKeyReference*>(RSA_get_ex_data(rsa, kTokenKeyReferenceIndex));
}

// Returns a view into the reference's PIN, not a copy, so the reference must outlive its use.
PinBytes PinOf(const TokenKeyReference& reference) {
    if (!reference.pin) return std::nullopt;
    return reference.pin->view();
}

// Stands in for the raw RSA operations, with -1 as OpenSSL's error result. PSS signing fails here
// too, since OpenSSL pads the data itself and then calls the private encrypt operation.
int Refuse(int, const unsigned char*, unsigned char*, RSA*, int) {
    return -1;
}

int PrivateDecrypt(int length, const unsigned char* input, unsigned char* output, RSA* rsa,
                   int /*padding: the token always uses CKM_RSA_PKCS*/) {
    const TokenKeyReference* reference = ReferenceOf(rsa);
    if (reference == nullptr || reference->token == nullptr || length < 0) return -1;
    // Goes in as the output capacity and comes back as the plaintext length. A 256-byte ciphertext
    // offers 256 bytes of room, and a 32-byte secret inside it makes the method return 32.
    CK_ULONG outputLength = static_cast<CK_ULONG>(length);
    if (!reference->token->Decrypt(reference->privateKey, input, static_cast<CK_ULONG>(length),
                                   output, &outputLength)) {
        return -1;
    }
    return static_cast<int>(outputLength);
}

// Builds the DigestInfo here and leaves the PKCS #1 v1.5 padding and the private key operation to
// the token. Returns 1 on success and 0 or less on failure, as RSA_sign expects.
int Sign(int digestType, const unsigned char* digest, unsigned int digestLength,
         unsigned char* signature, unsigned int* signatureLength, const RSA* rsa) {
    // A key without a token behind it is refused before any digest byte is read.
    const TokenKeyReference* reference = ReferenceOf(rsa);
    if (reference == nullptr || reference->token == nullptr) return -1;
    const DigestInfoPrefix* prefix = FindDigestInfoPrefix(digestType);
    if (prefix == nullptr) return -1;
    // For SHA-256 the 19 prefix bytes and the 32 digest bytes make 51 bytes to sign.
    ByteString digestInfo(prefix->bytes, prefix->bytes + prefix->length);
    digestInfo.insert(digestInfo.end(), digest, digest + digestLength);
    // A signature is as long as the modulus, 256 bytes for a 2048-bit key, and the caller's buffer
    // must have that much room.
    const int modulusBytes = RSA_size(rsa);
    CK_ULONG outputLength = static_cast<CK_ULONG>(modulusBytes);
    if (!reference->token->SignRsa(reference->privateKey, PinOf(*reference), digestInfo.data(),
                                   static_cast<CK_ULONG>(digestInfo.size()), signature,
                                   &outputLength)) {
        return -1;
    }
    *signatureLength = static_cast<unsigned int>(modulusBytes);
    return 1;
}

// Verification is not offered through this method (see the header).
int Verify(int, const unsigned char*, unsigned int, const unsigned char*, unsigned int,
           const RSA*) {
    return 0;
}

int Succeed(RSA*) {
    return 1;
}

struct RsaMethodDeleter {
    void operator()(RSA_METHOD* method) const { RSA_meth_free(method); }
};

// Sets a handler for each operation, so that none is left as a null function pointer for OpenSSL
// to call.
std::unique_ptr<RSA_METHOD, RsaMethodDeleter> BuildMethod() {
    std::unique_ptr<RSA_METHOD, RsaMethodDeleter> method(
        RSA_meth_new("Token RSA sign and decrypt", 0));
    if (!method) return nullptr;
    RSA_METHOD* m = method.get();
    RSA_meth_set_pub_enc(m, Refuse);
    RSA_meth_set_pub_dec(m, Refuse);
    RSA_meth_set_priv_enc(m, Refuse);
    RSA_meth_set_priv_dec(m, PrivateDecrypt);
    RSA_meth_set_sign(m, Sign);
    RSA_meth_set_verify(m, Verify);
    RSA_meth_set_init(m, Succeed);
    RSA_meth_set_finish(m, Succeed);
    return method;
}

struct RsaDeleter {
    void operator()(RSA* rsa) const { RSA_free(rsa); }
};

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and shared by every
// key. The caller must not free it.
const RSA_METHOD* GetRsaSignDecryptMethod() {
    static const std::unique_ptr<RSA_METHOD, RsaMethodDeleter> method = BuildMethod();
    return method.get();
}

// Makes an RSA key with the public numbers of publicKey and no private exponent, whose private
// operations go to the token through reference. The reference is neither copied nor owned, so it
// must outlive the returned key and any further references to it. Null is returned for a key that
// is not RSA or when a step fails.
EvpPkeyPtr CreateTokenRsaKey(const EVP_PKEY* publicKey, TokenKeyReference* reference) {
    const RSA_METHOD* method = GetRsaSignDecryptMethod();
    if (publicKey == nullptr || method == nullptr ||
        EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA) {
        return nullptr;
    }
    // Must start as null, which tells OpenSSL to allocate the numbers. BN_free accepts null, so
    // the error path also works when only n was read.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        BN_free(e);
        return nullptr;
    }
    std::unique_ptr<RSA, RsaDeleter> rsa(RSA_new());
    // On success the RSA object owns n and e, so later error paths must not free them. On failure
    // they still belong to this function.
    if (!rsa || RSA_set0_key(rsa.get(), n, e, nullptr) != 1) {
        BN_free(n);
        BN_free(e);
        return nullptr;
    }
    if (RSA_set_method(rsa.get(), method) != 1 ||
        RSA_set_ex_data(rsa.get(), kTokenKeyReferenceIndex, reference) != 1) {
        return nullptr;
    }
    EvpPkeyPtr key(EVP_PKEY_new());
    // The assignment takes over the pointer only when it succeeds. Until then the unique_ptr keeps
    // it, so an early return frees the RSA object once.
    if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) return nullptr;
    rsa.release();  // now owned by the EVP_PKEY
    return key;
}

#pragma GCC diagnostic pop
