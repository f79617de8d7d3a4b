#pragma once

#include <openssl/x509.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// Who may have issued a renewed certificate: the one place that decides whether a certificate
// for the user's key really comes from the authority. Renewal and check ask it for every row,
// certificate rows and card key rows alike.
//
// 1. The issuer is the old certificate's issuer or one of the accepted issuing CAs (for a key
//    without a certificate: an accepted issuing CA).
// 2. The issuer's certificate is looked for among every certificate at hand (the store's own,
//    the answer's or the ZIP's) by name and key identifier (the new certificate's authority
//    key identifier against the candidate's subject key identifier, where both are present).
// 3. Found: the new certificate's signature must verify with it. A certificate that came only
//    with the renewals counts only when it chains to a certificate of the user's store or to
//    the system's trust anchors: a ZIP or an answer cannot bring its own CA.
// 4. Not found: accepted only when the issuer is the old certificate's own issuer (a CA
//    re-keyed under the same name whose new certificate is not at hand); the signature could
//    not be checked then (SignatureUnchecked). Without any CA certificate at hand a forgery
//    under the old issuer's name cannot be told from such a re-key.
class RenewalIssuers {
  public:
    // `acceptedNames`: issuer common names (UTF-8) of the accepted issuing CAs.
    // `ownCertificates`: certificates of the store being renewed (the PKCS#12 file's CA
    // certificates, the personal store, the card). `deliveredCertificates`: everything that
    // came with the renewals (the repository's answer or the ZIP). All borrowed.
    RenewalIssuers(std::set<std::string> acceptedNames, std::vector<X509*> ownCertificates,
                   std::vector<X509*> deliveredCertificates);
    ~RenewalIssuers();
    RenewalIssuers(const RenewalIssuers&) = delete;
    RenewalIssuers& operator=(const RenewalIssuers&) = delete;

    // Empty when `newCertificate` may replace `oldCertificate` (null for a key without a
    // certificate); otherwise why not, in English.
    std::string Refusal(X509* oldCertificate, X509* newCertificate) const;

    // True when no certificate of the new certificate's issuer is at hand, so that an
    // accepted renewal's signature was not checked.
    bool SignatureUnchecked(X509* newCertificate) const;

  private:
    enum class Finding { Verified, BadSignature, Unanchored, NotAtHand };
    Finding Find(X509* newCertificate) const;
    bool Anchored(X509* delivered) const;

    std::set<std::string> acceptedNames_;
    std::vector<X509*> ownCertificates_;
    std::vector<X509*> deliveredCertificates_;
    std::multimap<std::string, X509*> ownBySubject_;
    std::multimap<std::string, X509*> deliveredBySubject_;
    mutable std::map<X509*, Finding> findings_;  // per new certificate, looked for once
    mutable std::map<X509*, bool> anchored_;     // per delivered issuer certificate
    struct StoreDeleter {
        void operator()(X509_STORE* store) const;
    };
    mutable std::unique_ptr<X509_STORE, StoreDeleter> anchors_;  // built when first needed
};

// The reasons Refusal gives.
inline constexpr const char* kRefusalForeignIssuer =
    "its issuer is neither the old certificate's issuer nor an accepted issuing CA";
inline constexpr const char* kRefusalNotAcceptedIssuer = "its issuer is not an accepted issuing CA";
inline constexpr const char* kRefusalBadSignature =
    "its signature does not verify with the issuer's certificate";
inline constexpr const char* kRefusalUnanchoredIssuer =
    "its issuer's certificate came only with the renewed certificates and does not chain to the "
    "user's store or the system's trust anchors";
inline constexpr const char* kRefusalIssuerNotAtHand =
    "its issuer is another CA than the old certificate's, and that CA's certificate is not at "
    "hand to check its signature";

// The event text for a refused renewal: its subject, its issuer and why.
std::string RenewalRefusalText(X509* newCertificate, const std::string& why);

// The information event text for a renewal accepted without checking its signature.
std::string UncheckedSignatureText(X509* newCertificate);
