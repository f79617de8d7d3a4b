#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "app/PublicKeyGroups.h"
#include "certs/CertificateSet.h"
#include "certs/RenewalIssuers.h"

// One entry of the NewCertificateMap: fingerprint text and certificate.
using RenewedEntry = const NewCertificateMap::value_type*;

// Pairs old certificates and bare keys with the renewed certificates. The renewed
// certificates are grouped by public key once, so that each question looks only at the
// certificates of its own key; the answers are those of a walk over the whole map in
// ascending fingerprint order. The map is borrowed and must not change meanwhile.
// With `issuers`, a certificate replaces an old one only when its issuer may renew it
// (RenewalIssuers); without, the issuer is not looked at.
class RenewalPairing {
  public:
    explicit RenewalPairing(const NewCertificateMap& renewed,
                            const RenewalIssuers* issuers = nullptr);

    // The first (card) or last (store) renewed certificate in fingerprint order that
    // IsRenewalOf and the issuers accept for `oldCertificate`; null when there is none.
    RenewedEntry FirstRenewalOf(X509* oldCertificate) const;
    RenewedEntry LastRenewalOf(X509* oldCertificate) const;

    // The certificates IsRenewalOf accepts for `oldCertificate` but the issuers refuse,
    // with the reason, in fingerprint order.
    std::vector<std::pair<RenewedEntry, std::string>> RefusedRenewalsOf(X509* oldCertificate) const;

    // The same for a key without a certificate: the certificates valid now with this key
    // that the issuers refuse, with the reason.
    std::vector<std::pair<RenewedEntry, std::string>> RefusedCertificatesForKey(
        const EVP_PKEY* key) const;

    // Whether `entry` may replace `oldCertificate` (null for a key without a certificate) as
    // far as its issuer goes.
    bool IssuerAccepted(X509* oldCertificate, RenewedEntry entry) const;

    // True when the issuers accepted `entry` without its issuer's certificate at hand.
    bool SignatureUnchecked(RenewedEntry entry) const;

    // For a key without certificate: of the renewed certificates valid now with this
    // public key whose issuer the issuers accept, the one whose notAfter text (GeneralizedTime,
    // compared byte-wise) is the latest; on a tie the earlier in fingerprint order. Null when there
    // is none.
    RenewedEntry LatestCertificateForKey(const EVP_PKEY* key) const;

    // Every renewed certificate with this public key, whatever its dates, in fingerprint
    // order.
    std::vector<RenewedEntry> CertificatesWithKey(const EVP_PKEY* key) const;

  private:
    bool Renews(X509* oldCertificate, RenewedEntry entry) const;

    PublicKeyGroups<RenewedEntry> byKey_;
    const RenewalIssuers* issuers_;
};

// True for an expired certificate meant only for signing or authentication: its key usage
// extension has some bits set, and none but digitalSignature and keyAgreement, or none but
// digitalSignature and nonRepudiation. Such a certificate is proposed for deletion when no
// renewal was found. An expired certificate with any other key usage, or without the
// extension, is not.
bool IsExpiredSigningOnly(X509* certificate);
