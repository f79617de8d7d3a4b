/*
 * Finds how many key derivation rounds a PKCS#12 container asks for, without the password and
 * without deriving anything. ExcessivePkcs12IterationCount looks at the MAC first and then walks
 * the safes: an encrypted safe is judged by its own algorithm, a plain one by the key bags inside
 * it. The search stops at the first count that IsExcessiveIterationCount rejects and returns it.
 * No value means that nothing excessive was found, which includes structures that could not be
 * read.
 */
#include "stores/Pkcs12Iterations.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace {

struct PbeParamDeleter {
    void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};
struct Pbe2ParamDeleter {
    void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Pbkdf2ParamDeleter {
    void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
struct ScryptParamsDeleter {
    void operator()(SCRYPT_PARAMS* p) const { SCRYPT_PARAMS_free(p); }
};
struct Pkcs7StackDeleter {
    void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};

// Used when a count does not fit 64 bits, so that an overflow becomes the largest count and not a
// small wrapped one.
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

// A negative count derives nothing (the library takes it as one round).
std::uint64_t CountOf(const ASN1_INTEGER* value) {
    // A missing count is one round, the default of the MAC's optional field.
    if (value == nullptr) return 1;
    std::uint64_t count = 0;
    if (ASN1_INTEGER_get_uint64(&count, value) == 1) return count;
    std::int64_t negative = 0;
    // Reached when the unsigned read fails. A value that fits here is negative, so -5 gives 1; a
    // value that fits neither type, such as 2^64, gives kLargest.
    if (ASN1_INTEGER_get_int64(&negative, value) == 1) return 1;
    return kLargest;
}

template <typename T, typename Deleter>
std::unique_ptr<T, Deleter> Unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameter) {
    // Missing parameters and parameters of another ASN.1 type give null, just like a sequence that
    // fails to decode, so callers need a single test.
    if (parameter == nullptr || parameter->type != V_ASN1_SEQUENCE) return nullptr;
    return std::unique_ptr<T, Deleter>(static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter)));
}

std::uint64_t Product(std::uint64_t a, std::uint64_t b) {
    // Saturates instead of wrapping: for 2^40 times 2^30, a is above kLargest / b, so the result
    // is kLargest. Testing b first avoids a division by zero.
    return b != 0 && a > kLargest / b ? kLargest : a * b;
}

std::optional<std::uint64_t> KdfIterationCount(const X509_ALGOR* kdf) {
    switch (OBJ_obj2nid(kdf->algorithm)) {
        case NID_id_pbkdf2: {
            auto params = Unpack<PBKDF2PARAM, Pbkdf2ParamDeleter>(ASN1_ITEM_rptr(PBKDF2PARAM),
                                                                  kdf->parameter);
            if (!params) return std::nullopt;
            return CountOf(params->iter);
        }
        case NID_id_scrypt: {
            auto params = Unpack<SCRYPT_PARAMS, ScryptParamsDeleter>(ASN1_ITEM_rptr(SCRYPT_PARAMS),
                                                                     kdf->parameter);
            if (!params) return std::nullopt;
            // Scrypt has no iteration count, but its work grows with the cost and the
            // parallelization, so their product serves as one: 16384 and 2 give 32768. The block
            // size is left out.
            return Product(CountOf(params->costParameter),
                           CountOf(params->parallelizationParameter));
        }
        default:
            return std::nullopt;
    }
}

struct SafeBagStackDeleter {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const {
        sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
    }
};

// Declared ahead because this function and BagIterationCount call each other: a bag can hold safe
// contents, which hold bags again.
std::optional<std::uint64_t> ExcessiveBagIterationCount(const STACK_OF(PKCS12_SAFEBAG) * bags,
                                                        int depth);

// A shrouded key bag's count, or the first excessive one of nested safe contents.
std::optional<std::uint64_t> BagIterationCount(const PKCS12_SAFEBAG* bag, int depth) {
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_pkcs8ShroudedKeyBag: {
            const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
            if (shrouded == nullptr) return std::nullopt;
            const X509_ALGOR* algorithm = nullptr;
            X509_SIG_get0(shrouded, &algorithm, nullptr);
            return PbeIterationCount(algorithm);
        }
        case NID_safeContentsBag:
            // Nesting is bounded by the file's own decoding; a small depth suffices here.
            if (depth >= 8) return std::nullopt;
            // A safe's own bags have depth 0, so the recursion goes down from depths 0 to 7 and
            // stops at 8.
            return ExcessiveBagIterationCount(PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
        default:
            return std::nullopt;
    }
}

std::optional<std::uint64_t> ExcessiveBagIterationCount(const STACK_OF(PKCS12_SAFEBAG) * bags,
                                                        int depth) {
    // OpenSSL reports -1 elements for a null stack, so the loop is skipped and no count is
    // returned.
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const auto count = BagIterationCount(sk_PKCS12_SAFEBAG_value(bags, i), depth);
        if (IsExcessiveIterationCount(count)) return count;
    }
    return std::nullopt;
}

// Key bags in a safe that is not encrypted can be read without the password.
std::optional<std::uint64_t> ExcessiveKeyBagIterationCount(PKCS7* safe) {
    // The mark lets a failed unpacking drop its own errors while entries queued earlier by the
    // caller stay.
    ERR_set_mark();
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagStackDeleter> bags(PKCS12_unpack_p7data(safe));
    ERR_pop_to_mark();
    if (!bags) return std::nullopt;
    return ExcessiveBagIterationCount(bags.get(), 0);
}

}  // namespace

std::optional<std::uint64_t> PbeIterationCount(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr) return std::nullopt;
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2) {
        // PBES2 holds its count one level deeper, in the parameters of its key derivation
        // function.
        auto params =
            Unpack<PBE2PARAM, Pbe2ParamDeleter>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter);
        if (!params || params->keyfunc == nullptr) return std::nullopt;
        return KdfIterationCount(params->keyfunc);
    }
    // Every other password-based scheme the library knows takes PBEParameter.
    if (nid == NID_undef || EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1) {
        // The parameter layout is unknown for other algorithms, so no count is read from them.
        return std::nullopt;
    }
    auto params = Unpack<PBEPARAM, PbeParamDeleter>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter);
    if (!params) return std::nullopt;
    return CountOf(params->iter);
}

std::optional<std::uint64_t> MacIterationCount(const PKCS12* container) {
    // No MAC gives no value, while a MAC without a count gives 1 through CountOf.
    if (container == nullptr || !PKCS12_mac_present(container)) return std::nullopt;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, container);
    return CountOf(iterations);
}

std::optional<std::uint64_t> ExcessivePkcs12IterationCount(PKCS12* container) {
    if (container == nullptr) return std::nullopt;
    // The MAC's count can be read without unpacking the safes, so it is checked before that work.
    if (const auto mac = MacIterationCount(container); IsExcessiveIterationCount(mac)) return mac;
    ERR_set_mark();
    std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackDeleter> safes(PKCS12_unpack_authsafes(container));
    ERR_pop_to_mark();
    if (!safes) return std::nullopt;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        std::optional<std::uint64_t> count;
        switch (OBJ_obj2nid(safe->type)) {
            case NID_pkcs7_encrypted:
                if (safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr) {
                    count = PbeIterationCount(safe->d.encrypted->enc_data->algorithm);
                }
                break;
            case NID_pkcs7_data:
                count = ExcessiveKeyBagIterationCount(safe);
                // This count is already filtered, so it is either empty or excessive, while the
                // encrypted case yields the plain count. The test after the switch handles both.
                break;
            default:
                break;
        }
        if (IsExcessiveIterationCount(count)) return count;
    }
    return std::nullopt;
}
