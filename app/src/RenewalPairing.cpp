#include "app/RenewalPairing.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <string>

#include "certs/CertificateTime.h"
#include "certs/CertificateValidity.h"
#include "certs/Fingerprint.h"
#include "certs/SamePublicKey.h"

namespace {

constexpr uint32_t kSignatureAndAgreement = KU_DIGITAL_SIGNATURE | KU_KEY_AGREEMENT;
constexpr uint32_t kSignatureAndNonRepudiation = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;

bool IsNonEmptySubset(uint32_t bits, uint32_t allowed) {
    return bits != 0 && (bits & ~allowed) == 0;
}

}  // namespace

RenewalPairing::RenewalPairing(const NewCertificateMap& renewed, const RenewalIssuers* issuers)
    : issuers_(issuers) {
    for (const auto& entry : renewed) {
        if (entry.second != nullptr) byKey_.Add(entry.second, &entry);
    }
    ERR_clear_error();
}

bool RenewalPairing::IssuerAccepted(X509* oldCertificate, RenewedEntry entry) const {
    return issuers_ == nullptr || issuers_->Refusal(oldCertificate, entry->second).empty();
}

bool RenewalPairing::Renews(X509* oldCertificate, RenewedEntry entry) const {
    return IsRenewalOf(oldCertificate, entry->second) && IssuerAccepted(oldCertificate, entry);
}

RenewedEntry RenewalPairing::FirstRenewalOf(X509* oldCertificate) const {
    if (oldCertificate == nullptr) return nullptr;
    for (RenewedEntry entry : byKey_.Candidates(oldCertificate)) {
        if (Renews(oldCertificate, entry)) return entry;
    }
    return nullptr;
}

std::vector<std::pair<RenewedEntry, std::string>> RenewalPairing::RefusedRenewalsOf(
    X509* oldCertificate) const {
    std::vector<std::pair<RenewedEntry, std::string>> refused;
    if (oldCertificate == nullptr || issuers_ == nullptr) return refused;
    for (RenewedEntry entry : byKey_.Candidates(oldCertificate)) {
        if (!IsRenewalOf(oldCertificate, entry->second)) continue;
        std::string why = issuers_->Refusal(oldCertificate, entry->second);
        if (!why.empty()) refused.emplace_back(entry, std::move(why));
    }
    return refused;
}

std::vector<std::pair<RenewedEntry, std::string>> RenewalPairing::RefusedCertificatesForKey(
    const EVP_PKEY* key) const {
    std::vector<std::pair<RenewedEntry, std::string>> refused;
    if (issuers_ == nullptr) return refused;
    for (RenewedEntry entry : CertificatesWithKey(key)) {
        if (!IsValidNow(entry->second)) continue;
        std::string why = issuers_->Refusal(nullptr, entry->second);
        if (!why.empty()) refused.emplace_back(entry, std::move(why));
    }
    return refused;
}

bool RenewalPairing::SignatureUnchecked(RenewedEntry entry) const {
    return issuers_ != nullptr && entry != nullptr && issuers_->SignatureUnchecked(entry->second);
}

RenewedEntry RenewalPairing::LastRenewalOf(X509* oldCertificate) const {
    if (oldCertificate == nullptr) return nullptr;
    const std::vector<RenewedEntry> candidates = byKey_.Candidates(oldCertificate);
    for (auto entry = candidates.rbegin(); entry != candidates.rend(); ++entry) {
        if (Renews(oldCertificate, *entry)) return *entry;
    }
    return nullptr;
}

RenewedEntry RenewalPairing::LatestCertificateForKey(const EVP_PKEY* key) const {
    RenewedEntry latest = nullptr;
    std::string latestNotAfter;
    for (RenewedEntry entry : CertificatesWithKey(key)) {
        if (!IsValidNow(entry->second) || !IssuerAccepted(nullptr, entry)) continue;
        std::string notAfter = GetGeneralizedTimeText(X509_get0_notAfter(entry->second));
        if (latest == nullptr || notAfter > latestNotAfter) {
            latest = entry;
            latestNotAfter = std::move(notAfter);
        }
    }
    return latest;
}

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
    if ((X509_get_extension_flags(certificate) & EXFLAG_KUSAGE) == 0) return false;
    const uint32_t bits = X509_get_key_usage(certificate);
    return IsNonEmptySubset(bits, kSignatureAndAgreement) ||
           IsNonEmptySubset(bits, kSignatureAndNonRepudiation);
}
