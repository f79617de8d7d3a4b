/*
 * Sorts the contents of a PKCS#12 container into one key, that key's certificate and the remaining
 * certificates. UnpackPkcs12 opens the safes in file order and hands the bags of each to one
 * BagReader, which stores the key in the content at once but only collects certificates on a
 * shared stack. That stack is split after the last safe, because a key may come later in the file
 * than its certificate. Iteration counts are checked before the decryption they belong to.
 */
#include "Pkcs12Unpack.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "certs/SamePublicKey.h"
#include "stores/Pkcs12Iterations.h"

namespace {

struct SafeBagStackDeleter {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const {
        sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
    }
};
struct Pkcs7StackDeleter {
    void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct Pkcs8Deleter {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using SafeBagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagStackDeleter>;
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackDeleter>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter>;

// False, with the count kept, when the encryption asks for more rounds than allowed.
bool WithinIterationLimit(const X509_ALGOR* algorithm,
                          std::optional<std::uint64_t>* refusedIterations) {
    const std::optional<std::uint64_t> count = PbeIterationCount(algorithm);
    if (!IsExcessiveIterationCount(count)) return true;
    // Written only on a refusal, so a caller that passes in an empty optional can tell too many
    // rounds from a wrong password.
    if (refusedIterations != nullptr) *refusedIterations = count;
    return false;
}

// Borrows all it is given, so the password, content and stack must outlive it. What it has found
// lives in them, which lets the first-key rule hold across safes.
class BagReader {
  public:
    BagReader(const Pkcs12PasswordBytes& password, Pkcs12Content& content, STACK_OF(X509) * certs,
              std::optional<std::uint64_t>* refusedIterations)
        : password_(password),
          content_(content),
          certs_(certs),
          refusedIterations_(refusedIterations) {}

    // Stops at the first bag that fails. A null or empty stack has nothing to read and counts as
    // success.
    bool Read(const STACK_OF(PKCS12_SAFEBAG) * bags) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            if (!ReadBag(sk_PKCS12_SAFEBAG_value(bags, i))) return false;
        }
        return true;
    }

  private:
    bool ReadBag(const PKCS12_SAFEBAG* bag) {
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
                return TakeKey(bag, PKCS12_SAFEBAG_get0_p8inf(bag));
            case NID_pkcs8ShroudedKeyBag: {
                const X509_ALGOR* algorithm = nullptr;
                if (const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag)) {
                    X509_SIG_get0(shrouded, &algorithm, nullptr);
                }
                if (!WithinIterationLimit(algorithm, refusedIterations_)) return false;
                // Every shrouded key must decrypt: this is what proves the password.
                Pkcs8Ptr decrypted(PKCS12_decrypt_skey(bag, password_.data(), password_.length()));
                return decrypted && TakeKey(bag, decrypted.get());
            }
            case NID_certBag:
                return TakeCertificate(bag);
            case NID_safeContentsBag:
                // Nested bags go through the same loop, so their keys and certificates follow the
                // same rules and order.
                return Read(PKCS12_SAFEBAG_get0_safes(bag));
            // Other bag kinds are skipped and do not fail the read.
            default:
                return true;
        }
    }

    bool TakeKey(const PKCS12_SAFEBAG* bag, const PKCS8_PRIV_KEY_INFO* info) {
        if (info == nullptr) return false;
        EvpPkeyPtr key(EVP_PKCS82PKEY(info));
        if (!key) return false;
        // A later key must still decode, but it is then dropped with its names: of two good keys,
        // the first stays.
        if (content_.key) return true;
        content_.key = std::move(key);
        // The value is a union, so its type must be checked before it is read as an octet string.
        if (const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
            id != nullptr && id->type == V_ASN1_OCTET_STRING) {
            const ASN1_OCTET_STRING* value = id->value.octet_string;
            const unsigned char* bytes = ASN1_STRING_get0_data(value);
            content_.keyLocalKeyId.emplace(bytes, bytes + ASN1_STRING_length(value));
        }
        if (char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
            content_.keyFriendlyName.emplace(name);
            OPENSSL_free(name);
        }
        return true;
    }

    // Keeps the bag's identifier and name in the certificate's own auxiliary data, so they travel
    // with it through the stack.
    bool TakeCertificate(const PKCS12_SAFEBAG* bag) {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return true;
        X509Ptr certificate(PKCS12_SAFEBAG_get1_cert(bag));
        if (!certificate) return false;
        if (const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
            id != nullptr && id->type == V_ASN1_OCTET_STRING) {
            const ASN1_OCTET_STRING* value = id->value.octet_string;
            if (!X509_keyid_set1(certificate.get(), ASN1_STRING_get0_data(value),
                                 ASN1_STRING_length(value)))
                return false;
        }
        if (char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
            const bool set =
                X509_alias_set1(certificate.get(), reinterpret_cast<unsigned char*>(name), -1) != 0;
            // Freed before the result is tested, so the failure return does not leak it.
            OPENSSL_free(name);
            if (!set) return false;
        }
        if (!sk_X509_push(certs_, certificate.get())) return false;
        // The stack owns the certificate only once the push has succeeded; releasing earlier would
        // leak it on failure.
        certificate.release();
        return true;
    }

    const Pkcs12PasswordBytes& password_;
    Pkcs12Content& content_;
    STACK_OF(X509) * certs_;
    std::optional<std::uint64_t>* refusedIterations_;
};

}  // namespace

bool UnpackPkcs12(PKCS12* container, const Pkcs12PasswordBytes& password, Pkcs12Content& content,
                  std::optional<std::uint64_t>* refusedIterations) {
    // TakeKey keeps a key that is already present, so one left from an earlier call would displace
    // this container's.
    content = {};
    X509StackPtr certs(sk_X509_new_null());
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(container));
    if (!certs || !safes) return false;
    BagReader reader(password, content, certs.get(), refusedIterations);
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        SafeBagStackPtr bags;
        switch (OBJ_obj2nid(safe->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(safe));
                break;
            case NID_pkcs7_encrypted:
                // Checked first because unpacking the safe would already run the key derivation.
                if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr ||
                    !WithinIterationLimit(safe->d.encrypted->enc_data->algorithm,
                                          refusedIterations)) {
                    // Drops what earlier safes supplied, so a failed read does not leave a key
                    // behind.
                    content = {};
                    return false;
                }
                bags.reset(PKCS12_unpack_p7encdata(safe, password.data(), password.length()));
                break;
            default:
                // Continues the loop over the safes, passing by the test below that treats null
                // bags as a failure.
                continue;
        }
        if (!bags || !reader.Read(bags.get())) {
            content = {};
            return false;
        }
    }
    // The certificate that matches the key is the key's; the rest keep their order.
    while (X509* next = sk_X509_shift(certs.get())) {
        X509Ptr certificate(next);
        // With the leaf's key and the stack CA1, leaf, CA2, the leaf becomes the certificate and
        // CA1, CA2 the others. A second match joins the others, as do all certificates when there
        // is no key.
        if (content.key && !content.certificate) {
            if (CertificateHasKey(certificate.get(), content.key.get())) {
                content.certificate = std::move(certificate);
                continue;
            }
        }
        // Created on first need, so it stays null when no other certificates exist.
        if (!content.caCertificates) content.caCertificates.reset(sk_X509_new_null());
        if (!content.caCertificates ||
            !sk_X509_push(content.caCertificates.get(), certificate.get()))
            return false;
        certificate.release();
    }
    return true;
}
