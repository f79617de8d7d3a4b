#include "certs/RenewalIssuers.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include "certs/CommonName.h"
#include "certs/OpenSslPtr.h"
#include "common/Format.h"

namespace {

bool SameName(const X509_NAME* a, const X509_NAME* b) {
    return a != nullptr && b != nullptr && X509_NAME_cmp(a, b) == 0;
}

// The certificates named as the issuer of `certificate`, other than itself.
std::vector<X509*> NamedIssuers(const std::vector<X509*>& pool, X509* certificate) {
    std::vector<X509*> named;
    for (X509* candidate : pool) {
        if (candidate == nullptr || candidate == certificate) continue;
        if (X509_cmp(candidate, certificate) == 0) continue;
        if (SameName(X509_get_subject_name(candidate), X509_get_issuer_name(certificate))) {
            named.push_back(candidate);
        }
    }
    return named;
}

bool VerifiesWithAny(X509* certificate, const std::vector<X509*>& issuers) {
    for (X509* issuer : issuers) {
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        if (key != nullptr && X509_verify(certificate, key) == 1) return true;
    }
    return false;
}

// A name on one line (RFC 2253, control characters escaped, UTF-8 kept).
std::string NameText(const X509_NAME* name) {
    if (name == nullptr) return {};
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

RenewalIssuers::RenewalIssuers(std::set<std::string> acceptedNames,
                               std::vector<X509*> ownCertificates,
                               std::vector<X509*> deliveredCertificates)
    : acceptedNames_(std::move(acceptedNames)),
      ownCertificates_(std::move(ownCertificates)),
      deliveredCertificates_(std::move(deliveredCertificates)) {}

RenewalIssuers::Signature RenewalIssuers::CheckSignature(X509* newCertificate) const {
    const auto known = signatures_.find(newCertificate);
    if (known != signatures_.end()) return known->second;
    Signature result = Signature::NotChecked;
    std::vector<X509*> issuers = NamedIssuers(ownCertificates_, newCertificate);
    if (issuers.empty()) issuers = NamedIssuers(deliveredCertificates_, newCertificate);
    if (!issuers.empty()) {
        result = VerifiesWithAny(newCertificate, issuers) ? Signature::Verified : Signature::Bad;
    }
    ERR_clear_error();
    signatures_[newCertificate] = result;
    return result;
}

std::string RenewalIssuers::Refusal(X509* oldCertificate, X509* newCertificate) const {
    if (oldCertificate == nullptr || newCertificate == nullptr) return "there is no certificate";
    const bool sameIssuer =
        SameName(X509_get_issuer_name(oldCertificate), X509_get_issuer_name(newCertificate));
    if (!sameIssuer && acceptedNames_.count(GetIssuerCommonName(newCertificate)) == 0) {
        return "its issuer is neither the old certificate's issuer nor an accepted issuing CA";
    }
    if (CheckSignature(newCertificate) == Signature::Bad) {
        return "its signature does not verify with the issuer's certificate";
    }
    return {};
}

std::string RenewalRefusalText(X509* newCertificate, const std::string& why) {
    const std::string subject = NameText(X509_get_subject_name(newCertificate));
    const std::string issuer = NameText(X509_get_issuer_name(newCertificate));
    ERR_clear_error();
    return VtrCommon::FormatText("Renewed certificate refused, subject \"%s\", issuer \"%s\": %s",
                                 subject.c_str(), issuer.c_str(), why.c_str());
}
