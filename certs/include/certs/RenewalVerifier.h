#pragma once

#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "certs/OpenSslPtr.h"
#include "certs/RenewalRefusal.h"

// What the verifier says of one renewal.
struct RenewalVerdict {
    enum class Kind {
        Genuine,    // its certification path validates now to a trust anchor
        Unchecked,  // nothing here anchors the authority: taken under the old issuer's name
        Refused     // see `refusal`
    };
    Kind kind = Kind::Refused;
    RenewalRefusal refusal = RenewalRefusal::None;
    // OpenSSL's verification error for the renewal's path (X509_V_OK when it validated or
    // was not tried).
    int pathError = 0;
    // Genuine: the CA certificates of the validated path between the renewal and its anchor,
    // issuing CA first; never a self-signed root. Clients that trust only the root need them
    // beside the renewal. Owned by the verifier.
    std::vector<X509*> intermediates;

    bool Accepted() const { return kind != Kind::Refused; }
};

// The one place that decides whether a certificate for the user's key really comes from the
// authority, by certification-path validation (RFC 5280, OpenSSL's verifier):
//
// - Trust anchors: the system's (OpenSSL's default paths: SSL_CERT_DIR looked into by
//   subject, SSL_CERT_FILE read when a path does not validate without it) and
//   the CA certificates of the store being renewed; a store-held intermediate is an anchor
//   too (partial chains).
// - Untrusted intermediates: the store's CA certificates, the CA certificates that came with
//   the renewals, and those named by a renewal's "CA issuers" address (`fetchIssuers`).
// - A renewal (a) whose path validates now, with the old certificate's issuer name or an
//   accepted issuing CA's, is genuine; (b) whose path does not validate while the old
//   certificate's does (its own dates set aside) is refused: a renewal must be at least as
//   verifiable as what it replaces; (c) when neither validates, nothing here anchors the
//   authority: it is taken only under the old certificate's own issuer name, unchecked.
// - A key without a certificate takes only (a).
//
// Each store of a run has its own verifier (its own anchors); the renewals' CA
// certificates and the fetcher are the run's. Results are kept per certificate.
class RenewalVerifier {
  public:
    // Downloads the issuer certificates that `certificate` names; borrowed results that
    // stay valid for the run.
    using IssuerFetch = std::function<std::vector<X509*>(X509* certificate)>;

    // `acceptedNames`: issuer common names (UTF-8) of the accepted issuing CAs.
    // `storeCertificates`: the store's own certificates besides its candidates (only CA
    // certificates among them count). `delivered`: everything that came with the renewals
    // (only CA certificates among them count). All borrowed, and must outlive the verifier.
    RenewalVerifier(std::set<std::string> acceptedNames,
                    const std::vector<X509*>& storeCertificates,
                    const std::vector<X509*>& delivered, IssuerFetch fetchIssuers = {});
    ~RenewalVerifier();
    RenewalVerifier(const RenewalVerifier&) = delete;
    RenewalVerifier& operator=(const RenewalVerifier&) = delete;

    // May `renewal` replace `oldCertificate` (null for a key without a certificate)?
    RenewalVerdict Judge(X509* oldCertificate, X509* renewal) const;

  private:
    struct Path {
        bool valid = false;
        int error = 0;
        std::vector<X509Ptr> intermediates;
    };
    const Path& Validate(X509* certificate, bool atItsOwnTime) const;
    Path Build(X509* certificate, bool atItsOwnTime) const;
    // True when the system's bundle file was read just now (false once it was).
    bool LoadSystemFiles() const;

    struct StoreDeleter {
        void operator()(X509_STORE* store) const;
    };
    std::set<std::string> acceptedNames_;
    std::unique_ptr<X509_STORE, StoreDeleter> anchors_;
    mutable X509ViewStackPtr untrusted_;  // borrowed: the CA certificates at hand and fetched
    IssuerFetch fetchIssuers_;
    mutable std::set<X509*> fetchedFor_;
    mutable bool systemFilesLoaded_ = false;
    // (certificate, dates ignored) -> its path
    mutable std::map<std::pair<X509*, bool>, Path> paths_;
};

// The warning event for a refused renewal: its subject, its issuer and why.
std::string RenewalRefusalEvent(X509* renewal, RenewalRefusal refusal);

// The information event for a renewal taken without a verified path.
std::string UncheckedSignatureText(X509* renewal);
