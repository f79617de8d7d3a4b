/*
 * Reports how a PKCS#12 container is protected: the MAC's digest and rounds, the scheme of its
 * encrypted safe and the scheme of its key bag. ReadPkcs12Protection walks the safes once and
 * hands each algorithm to both Pbes2Of and LegacyPbeOf, of which at most one gives a result. The
 * password serves only to open encrypted safes, since the key bag may lie inside one. Whatever
 * cannot be read or matches neither reader stays unset.
 */
#include "Pkcs12Protection.h"

#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace {

struct Pbe2ParamDeleter {
    void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Pbkdf2ParamDeleter {
    void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
struct Pkcs7StackDeleter {
    void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
};
struct SafeBagStackDeleter {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const {
        sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free);
    }
};
using SafeBagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagStackDeleter>;

// The PBES2 parameters of an algorithm identifier; nothing for any other scheme.
std::optional<Pbes2Protection> Pbes2Of(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr || OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) return {};
    const std::unique_ptr<PBE2PARAM, Pbe2ParamDeleter> pbe2(static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
    if (!pbe2 || pbe2->keyfunc == nullptr || pbe2->encryption == nullptr ||
        OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) {
        // PBES2 with another key derivation function, such as scrypt, ends here too, because the
        // result has fields for PBKDF2 only.
        return {};
    }
    const std::unique_ptr<PBKDF2PARAM, Pbkdf2ParamDeleter> kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    // PBKDF2 allows the salt to be either plain octets or an algorithm identifier. Only octets
    // have a length to report, and the type must be known before the union is read below.
    if (!kdf || kdf->salt == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING) return {};
    Pbes2Protection protection;
    protection.cipherNid = OBJ_obj2nid(pbe2->encryption->algorithm);
    // An absent PRF is HMAC-SHA1, PBKDF2's default.
    protection.prfNid = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
    protection.iterations = static_cast<int>(ASN1_INTEGER_get(kdf->iter));
    protection.saltLength = kdf->salt->value.octet_string->length;
    // A count of zero or less, or a cipher the library does not know, discards everything, so the
    // caller gets a complete set of values or none.
    if (protection.cipherNid == NID_undef || protection.prfNid == NID_undef ||
        protection.iterations <= 0 || EVP_get_cipherbynid(protection.cipherNid) == nullptr) {
        return {};
    }
    return protection;
}

struct PbeParamDeleter {
    void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};

// PKCS#5's older schemes share the PBEPARAM layout but are not in this list, so LegacyPbeOf gives
// nothing for them.
bool IsLegacyPbe(int nid) {
    switch (nid) {
        case NID_pbe_WithSHA1And128BitRC4:
        case NID_pbe_WithSHA1And40BitRC4:
        case NID_pbe_WithSHA1And3_Key_TripleDES_CBC:
        case NID_pbe_WithSHA1And2_Key_TripleDES_CBC:
        case NID_pbe_WithSHA1And128BitRC2_CBC:
        case NID_pbe_WithSHA1And40BitRC2_CBC:
            return true;
        default:
            return false;
    }
}

// The parameters of one of PKCS#12's own schemes; nothing for any other.
std::optional<LegacyPbeProtection> LegacyPbeOf(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr) return {};
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    // The null test has to come before the type is read through the same pointer.
    if (!IsLegacyPbe(nid) || algorithm->parameter == nullptr ||
        algorithm->parameter->type != V_ASN1_SEQUENCE) {
        return {};
    }
    const std::unique_ptr<PBEPARAM, PbeParamDeleter> parameters(static_cast<PBEPARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
    if (!parameters || parameters->salt == nullptr) return {};
    LegacyPbeProtection protection;
    protection.nid = nid;
    // An absent count is one round.
    protection.iterations =
        parameters->iter != nullptr ? static_cast<int>(ASN1_INTEGER_get(parameters->iter)) : 1;
    protection.saltLength = ASN1_STRING_length(parameters->salt);
    // A count written as zero or less gives nothing, unlike an absent one, which became 1 above.
    if (protection.iterations <= 0) return {};
    return protection;
}

// The shrouded key bag among `bags`, if any.
const X509_ALGOR* KeyBagAlgorithm(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        // Other kinds of bag are passed over, nested safe contents included, so only a shrouded
        // key bag directly in this stack is found.
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        // The algorithm still belongs to the bag, so the pointer is valid only as long as `bags`
        // lives.
        return algorithm;
    }
    // Both Pbes2Of and LegacyPbeOf accept this null and answer with nothing.
    return nullptr;
}

}  // namespace

Pkcs12Protection ReadPkcs12Protection(PKCS12* container, const Pkcs12PasswordBytes& password) {
    Pkcs12Protection protection;
    const ASN1_OCTET_STRING* mac = nullptr;
    const X509_ALGOR* macAlgorithm = nullptr;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    // Without a MAC, OpenSSL sets these outputs to null, and the MAC fields keep their initial
    // values.
    PKCS12_get0_mac(&mac, &macAlgorithm, &salt, &iterations, container);
    if (mac != nullptr && macAlgorithm != nullptr) {
        const ASN1_OBJECT* digest = nullptr;
        X509_ALGOR_get0(&digest, nullptr, nullptr, macAlgorithm);
        protection.macDigestNid = OBJ_obj2nid(digest);
        // The count is optional in the MAC and defaults to 1.
        protection.macIterations =
            iterations != nullptr ? static_cast<int>(ASN1_INTEGER_get(iterations)) : 1;
    }

    const std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackDeleter> safes(
        PKCS12_unpack_authsafes(container));
    // The MAC values read so far are still returned when the safes cannot be unpacked.
    if (!safes) return protection;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        SafeBagStackPtr bags;
        switch (OBJ_obj2nid(safe->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(safe));
                break;
            case NID_pkcs7_encrypted:
                // The first encrypted safe with a readable scheme decides. If one uses an unknown
                // scheme, both fields stay unset and the next encrypted safe gets its turn.
                if (safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr &&
                    !protection.certificates && !protection.legacyCertificates) {
                    const X509_ALGOR* algorithm = safe->d.encrypted->enc_data->algorithm;
                    protection.certificates = Pbes2Of(algorithm);
                    protection.legacyCertificates = LegacyPbeOf(algorithm);
                }
                // Decryption is tried even when the certificate scheme is already known, because
                // the key bag may be in this safe. If it fails, `bags` stays null and the walk
                // goes on.
                bags.reset(PKCS12_unpack_p7encdata(safe, password.data(), password.length()));
                break;
            default:
                break;
        }
        // Once a key scheme is found, later safes cannot replace it. A safe without a shrouded key
        // bag leaves both fields unset, so the search continues.
        if (bags && !protection.key && !protection.legacyKey) {
            const X509_ALGOR* algorithm = KeyBagAlgorithm(bags.get());
            // Both readers copy what they need, so nothing in the result points into `bags`, which
            // is freed at the end of this round.
            protection.key = Pbes2Of(algorithm);
            protection.legacyKey = LegacyPbeOf(algorithm);
        }
    }
    return protection;
}
