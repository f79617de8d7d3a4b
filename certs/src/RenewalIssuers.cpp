/*
 * Decides whether a new certificate may be accepted, by its issuer's name and its signature.
 * Refusal checks the name, then asks Find, which looks up candidate issuers by subject among the
 * user's own certificates and the delivered ones and tries the signature against them. A delivered
 * issuer counts only if Anchored can chain it to an own certificate or a system anchor. Both
 * answers are cached by certificate pointer, and the indexes hold plain pointers, so the
 * certificates must outlive this object.
 */
#include "certs/RenewalIssuers.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "certs/CommonName.h"
#include "certs/OpenSslPtr.h"
#include "common/Format.h"

namespace {

// The DER of a name, as an index key.
std::string NameKey(const X509_NAME* name) {
    const unsigned char* der = nullptr;
    size_t length = 0;
    // The DER is lent by the name, so it is copied, with its length because it may contain zero
    // bytes. A failure gives an empty key.
    if (name == nullptr || X509_NAME_get0_der(name, &der, &length) != 1) return {};
    return std::string(reinterpret_cast<const char*>(der), length);
}

bool SameName(const X509_NAME* a, const X509_NAME* b) {
    return a != nullptr && b != nullptr && X509_NAME_cmp(a, b) == 0;
}

void Index(const std::vector<X509*>& certificates, std::multimap<std::string, X509*>& index) {
    for (X509* certificate : certificates) {
        if (certificate == nullptr) continue;
        X509_check_purpose(certificate, -1, 0);
        // Several certificates may share a subject, such as a CA before and after a key change;
        // the multimap keeps them all as candidates.
        index.emplace(NameKey(X509_get_subject_name(certificate)), certificate);
    }
}

// Unknown means that one side has no key identifier. Find still tries such a candidate by
// signature, but skips Other.
enum class KeyMatch { Same, Unknown, Other };

// Whether `issuer` holds the key that the new certificate names as its issuer's.
KeyMatch KeyIdentifierMatch(X509* newCertificate, X509* issuer) {
    const ASN1_OCTET_STRING* authority = X509_get0_authority_key_id(newCertificate);
    const ASN1_OCTET_STRING* subject = X509_get0_subject_key_id(issuer);
    if (authority == nullptr || subject == nullptr) return KeyMatch::Unknown;
    return ASN1_OCTET_STRING_cmp(authority, subject) == 0 ? KeyMatch::Same : KeyMatch::Other;
}

bool Verifies(X509* certificate, X509* issuer) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    // X509_verify gives 0 for a wrong signature and a negative value for an error; both count as
    // not verified.
    return key != nullptr && X509_verify(certificate, key) == 1;
}

// A name on one line (RFC 2253, control characters escaped, UTF-8 kept).
std::string NameText(const X509_NAME* name) {
    if (name == nullptr) return {};
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // Without ESC_MSB cleared, bytes from 0x80 up would be escaped, and "é" would come out as
    // \C3\A9.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

void RenewalIssuers::StoreDeleter::operator()(X509_STORE* store) const {
    X509_STORE_free(store);
}

RenewalIssuers::RenewalIssuers(std::set<std::string> acceptedNames,
                               std::vector<X509*> ownCertificates,
                               std::vector<X509*> deliveredCertificates)
    : acceptedNames_(std::move(acceptedNames)),
      ownCertificates_(std::move(ownCertificates)),
      deliveredCertificates_(std::move(deliveredCertificates)) {
    // The parameters have been moved from by now, so the members are indexed.
    Index(ownCertificates_, ownBySubject_);
    Index(deliveredCertificates_, deliveredBySubject_);
    ERR_clear_error();
}

RenewalIssuers::~RenewalIssuers() = default;

bool RenewalIssuers::Anchored(X509* delivered) const {
    const auto known = anchored_.find(delivered);
    if (known != anchored_.end()) return known->second;
    // Built on the first call that needs it and reused afterwards.
    if (!anchors_) {
        // The user's own certificates and the system's trust anchors; a certificate of the
        // store counts as an anchor even when it is not self-signed.
        anchors_.reset(X509_STORE_new());
        if (anchors_) {
            for (X509* own : ownCertificates_) {
                if (own != nullptr) X509_STORE_add_cert(anchors_.get(), own);
            }
            X509_STORE_set_default_paths(anchors_.get());
            // PARTIAL_CHAIN lets a path end at a store certificate that is no root. NO_CHECK_TIME
            // leaves validity dates out, so an expired issuer can still be anchored.
            X509_STORE_set_flags(anchors_.get(),
                                 X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
        }
    }
    bool chains = false;
    if (anchors_) {
        const X509ViewStackPtr untrusted(sk_X509_new_null());
        for (X509* other : deliveredCertificates_) {
            // The other delivered certificates may only link the path; being passed as untrusted,
            // they cannot end it.
            if (other != nullptr && other != delivered) sk_X509_push(untrusted.get(), other);
        }
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(
            X509_STORE_CTX_new(), X509_STORE_CTX_free);
        if (context &&
            X509_STORE_CTX_init(context.get(), anchors_.get(), delivered, untrusted.get()) == 1) {
            chains = X509_verify_cert(context.get()) == 1;
        }
    }
    ERR_clear_error();
    anchored_[delivered] = chains;
    return chains;
}

RenewalIssuers::Finding RenewalIssuers::Find(X509* newCertificate) const {
    const auto known = findings_.find(newCertificate);
    if (known != findings_.end()) return known->second;
    X509_check_purpose(newCertificate, -1, 0);
    const std::string issuerName = NameKey(X509_get_issuer_name(newCertificate));

    Finding finding = Finding::NotAtHand;
    bool keyNamed = false;  // a certificate with the issuer's name and key identifier exists
    bool unanchored = false;
    // Own certificates come first, as they need no path building. Once one verifies, the inner
    // loop's condition also keeps the delivered ones from being tried.
    for (const bool own : {true, false}) {
        const auto& index = own ? ownBySubject_ : deliveredBySubject_;
        const auto [first, last] = index.equal_range(issuerName);
        for (auto it = first; it != last && finding != Finding::Verified; ++it) {
            X509* issuer = it->second;
            // A self-signed certificate would verify with its own key, so it must not serve as its
            // own issuer, nor may a copy of it.
            if (issuer == newCertificate || X509_cmp(issuer, newCertificate) == 0) continue;
            const KeyMatch match = KeyIdentifierMatch(newCertificate, issuer);
            if (match == KeyMatch::Other) continue;
            if (Verifies(newCertificate, issuer)) {
                if (own || Anchored(issuer)) {
                    finding = Finding::Verified;
                } else {
                    unanchored = true;
                }
            } else if (own || Anchored(issuer)) {
                // Named as the issuer (by key identifier, or by name where one side has
                // none) and not the signer: a forgery.
                keyNamed = true;
            }
        }
    }
    if (finding != Finding::Verified) {
        // A failed signature outranks an unanchored issuer: if an own candidate fails and a
        // delivered one verifies without an anchor, the finding is BadSignature.
        if (keyNamed) {
            finding = Finding::BadSignature;
        } else if (unanchored) {
            finding = Finding::Unanchored;
        }
    }
    ERR_clear_error();
    findings_[newCertificate] = finding;
    return finding;
}

std::string RenewalIssuers::Refusal(X509* oldCertificate, X509* newCertificate) const {
    if (newCertificate == nullptr) return "there is no certificate";
    const bool sameIssuer =
        oldCertificate != nullptr &&
        SameName(X509_get_issuer_name(oldCertificate), X509_get_issuer_name(newCertificate));
    // Without an old certificate sameIssuer is false, so the issuer's common name must be among
    // the accepted ones.
    if (!sameIssuer && acceptedNames_.count(GetIssuerCommonName(newCertificate)) == 0) {
        return oldCertificate != nullptr ? kRefusalForeignIssuer : kRefusalNotAcceptedIssuer;
    }
    switch (Find(newCertificate)) {
        case Finding::Verified:
            return {};
        case Finding::BadSignature:
            return kRefusalBadSignature;
        case Finding::Unanchored:
            return kRefusalUnanchoredIssuer;
        case Finding::NotAtHand:
            break;
    }
    // An empty string means accepted. With no issuer at hand, that holds only under the old
    // certificate's issuer name.
    return sameIssuer ? std::string() : std::string(kRefusalIssuerNotAtHand);
}

bool RenewalIssuers::SignatureUnchecked(X509* newCertificate) const {
    // Also true for a certificate that Refusal turns down as issuer-not-at-hand, so it tells of an
    // unchecked acceptance only after Refusal returned empty. The cached finding makes the second
    // call cheap.
    return newCertificate != nullptr && Find(newCertificate) == Finding::NotAtHand;
}

std::string RenewalRefusalText(X509* newCertificate, const std::string& why) {
    const std::string subject = NameText(X509_get_subject_name(newCertificate));
    const std::string issuer = NameText(X509_get_issuer_name(newCertificate));
    ERR_clear_error();
    return VtrCommon::FormatText("Renewed certificate refused, subject \"%s\", issuer \"%s\": %s",
                                 subject.c_str(), issuer.c_str(), why.c_str());
}

std::string UncheckedSignatureText(X509* newCertificate) {
    const std::string subject = NameText(X509_get_subject_name(newCertificate));
    const std::string issuer = NameText(X509_get_issuer_name(newCertificate));
    ERR_clear_error();
    return VtrCommon::FormatText(
        "Renewed certificate accepted without checking its signature, subject \"%s\", issuer "
        "\"%s\": the issuer's certificate is not at hand (the old certificate's issuer, which may "
        "have a new key)",
        subject.c_str(), issuer.c_str());
}
