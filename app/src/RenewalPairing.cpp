/*
 * Indexes renewed certificates by public key and answers which of them renew an old certificate or
 * belong to a key. Lookups take the index's candidates and confirm each with an exact check. The
 * index keeps pointers to the map's own entries, so the map must outlive this object and keep
 * those entries.
 */
#include "app/RenewalPairing.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>

#include "certs/CertificateTime.h"
#include "certs/CertificateValidity.h"
#include "certs/Fingerprint.h"
#include "certs/SamePublicKey.h"

namespace {

constexpr uint32_t kSignatureAndAgreement = KU_DIGITAL_SIGNATURE | KU_KEY_AGREEMENT;
constexpr uint32_t kSignatureAndNonRepudiation = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;

// With 0x88 allowed, 0x80 passes, but 0xA0 leaves 0x20 over and fails, as does 0.
bool IsNonEmptySubset(uint32_t bits, uint32_t allowed) {
    return bits != 0 && (bits & ~allowed) == 0;
}

}  // namespace

RenewalPairing::RenewalPairing(const NewCertificateMap& renewed) {
    for (const auto& entry : renewed) {
        if (entry.second != nullptr) byKey_.Add(entry.second, &entry);
    }
    // Empties this thread's OpenSSL error queue, so that nothing left by reading the keys is taken
    // for a later call's failure.
    ERR_clear_error();
}

std::vector<RenewedEntry> RenewalPairing::RenewalsOf(X509* oldCertificate) const {
    std::vector<RenewedEntry> renewals;
    if (oldCertificate == nullptr) return renewals;
    for (RenewedEntry entry : byKey_.Candidates(oldCertificate)) {
        if (IsRenewalOf(oldCertificate, entry->second)) renewals.push_back(entry);
    }
    return renewals;
}

RenewedEntry RenewalPairing::FirstRenewalOf(X509* oldCertificate) const {
    const std::vector<RenewedEntry> renewals = RenewalsOf(oldCertificate);
    return renewals.empty() ? nullptr : renewals.front();
}

RenewedEntry RenewalPairing::LastRenewalOf(X509* oldCertificate) const {
    const std::vector<RenewedEntry> renewals = RenewalsOf(oldCertificate);
    return renewals.empty() ? nullptr : renewals.back();
}

std::vector<RenewedEntry> RenewalPairing::CertificatesForKey(const EVP_PKEY* key) const {
    std::vector<std::pair<std::string, RenewedEntry>> valid;
    for (RenewedEntry entry : CertificatesWithKey(key)) {
        if (!IsValidNow(entry->second)) continue;
        // The end dates are compared as text; GeneralizedTime starts with a four-digit year, so
        // "2050..." sorts after "2049...".
        valid.emplace_back(GetGeneralizedTimeText(X509_get0_notAfter(entry->second)), entry);
    }
    // Latest first; the walk was in fingerprint order, which a stable sort keeps on a tie.
    std::stable_sort(valid.begin(), valid.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<RenewedEntry> ordered;
    ordered.reserve(valid.size());
    for (const auto& [notAfter, entry] : valid) ordered.push_back(entry);
    return ordered;
}

RenewedEntry RenewalPairing::LatestCertificateForKey(const EVP_PKEY* key) const {
    const std::vector<RenewedEntry> ordered = CertificatesForKey(key);
    return ordered.empty() ? nullptr : ordered.front();
}

// Unlike CertificatesForKey, this keeps expired certificates and the index's order.
std::vector<RenewedEntry> RenewalPairing::CertificatesWithKey(const EVP_PKEY* key) const {
    std::vector<RenewedEntry> matching;
    for (RenewedEntry entry : byKey_.Candidates(key)) {
        if (CertificateHasKey(entry->second, key)) matching.push_back(entry);
    }
    return matching;
}

bool IsExpiredSigningOnly(X509* certificate) {
    if (certificate == nullptr) return false;
    if (!IsExpiredNow(certificate)) return false;
    // Without the extension the key's use is unrestricted, so the certificate does not count as
    // signing only.
    if ((X509_get_extension_flags(certificate) & EXFLAG_KUSAGE) == 0) return false;
    const uint32_t bits = X509_get_key_usage(certificate);
    // The two sets are tested apart: signature, agreement and non-repudiation together (0xC8) fit
    // neither.
    return IsNonEmptySubset(bits, kSignatureAndAgreement) ||
           IsNonEmptySubset(bits, kSignatureAndNonRepudiation);
}
