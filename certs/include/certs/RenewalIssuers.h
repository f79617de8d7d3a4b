#pragma once

#include <openssl/x509.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// Who may have issued a renewed certificate. Only the authority renews: a certificate for
// the user's key counts as a renewal only when its issuer is the old certificate's issuer
// or one of the accepted issuing CAs, and, where that issuer's certificate is at hand, its
// signature verifies with it. Issuer certificates from the user's own store are preferred
// over those that came with the renewed certificates, which anyone could have put there.
class RenewalIssuers {
  public:
    // `acceptedNames`: issuer common names (UTF-8) of the accepted issuing CAs.
    // `ownCertificates`: certificates of the store being renewed (the PKCS#12 file's CA
    // certificates, the personal store, the card). `deliveredCertificates`: everything that
    // came with the renewals (the repository's answer or the ZIP). All borrowed.
    RenewalIssuers(std::set<std::string> acceptedNames, std::vector<X509*> ownCertificates,
                   std::vector<X509*> deliveredCertificates);

    // Empty when the issuer of `newCertificate` may renew `oldCertificate`; otherwise why
    // not, in English.
    std::string Refusal(X509* oldCertificate, X509* newCertificate) const;

  private:
    enum class Signature { NotChecked, Verified, Bad };
    Signature CheckSignature(X509* newCertificate) const;

    std::set<std::string> acceptedNames_;
    std::vector<X509*> ownCertificates_;
    std::vector<X509*> deliveredCertificates_;
    mutable std::map<X509*, Signature> signatures_;  // per new certificate, checked once
};

// The event text for a refused renewal: its subject, its issuer and why.
std::string RenewalRefusalText(X509* newCertificate, const std::string& why);
