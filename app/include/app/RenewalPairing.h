#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "app/PublicKeyGroups.h"
#include "certs/CertificateSet.h"

// One entry of the NewCertificateMap: fingerprint text and certificate.
using RenewedEntry = const NewCertificateMap::value_type*;

// Pairs old certificates and bare keys with the renewed certificates. The renewed
// certificates are grouped by public key once, so that each question looks only at the
// certificates of its own key; the answers are those of a walk over the whole map in
// ascending fingerprint order. The map is borrowed and must not change meanwhile. Whether
// the authority really issued a certificate is not asked here (RenewalVerifier).
class RenewalPairing {
  public:
    explicit RenewalPairing(const NewCertificateMap& renewed);

    // Every renewed certificate that IsRenewalOf accepts for `oldCertificate`, in
    // fingerprint order.
    std::vector<RenewedEntry> RenewalsOf(X509* oldCertificate) const;

    // The first (card) or last (store) of them; null when there is none.
    RenewedEntry FirstRenewalOf(X509* oldCertificate) const;
    RenewedEntry LastRenewalOf(X509* oldCertificate) const;

    // For a key without certificate: the renewed certificates valid now with this public
    // key, latest notAfter text (GeneralizedTime, compared byte-wise) first; on a tie the
    // earlier in fingerprint order first.
    std::vector<RenewedEntry> CertificatesForKey(const EVP_PKEY* key) const;

    // The first of CertificatesForKey; null when there is none.
    RenewedEntry LatestCertificateForKey(const EVP_PKEY* key) const;

    // Every renewed certificate with this public key, whatever its dates, in fingerprint
    // order.
    std::vector<RenewedEntry> CertificatesWithKey(const EVP_PKEY* key) const;

  private:
    PublicKeyGroups<RenewedEntry> byKey_;
};

// True for an expired certificate meant only for signing or authentication: its key usage
// extension has some bits set, and none but digitalSignature and keyAgreement, or none but
// digitalSignature and nonRepudiation. Such a certificate is proposed for deletion when no
// renewal was found. An expired certificate with any other key usage, or without the
// extension, is not.
bool IsExpiredSigningOnly(X509* certificate);
