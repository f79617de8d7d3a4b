#include "stores/ReplaceCertificates.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <vector>

#include "certs/Hex.h"
#include "platform/ApiError.h"
#include "stores/ProviderNames.h"

namespace {

std::vector<unsigned char> ToDer(X509* certificate) {
    unsigned char* buffer = nullptr;
    const int length = i2d_X509(certificate, &buffer);
    if (length <= 0) return {};
    std::vector<unsigned char> der(buffer, buffer + length);
    OPENSSL_free(buffer);
    return der;
}

// Replaces one certificate; true when the new certificate was added (the replacement
// counts as done even if the old one could not be deleted afterwards).
bool ReplaceOne(PersonalStore& store, const std::string& oldFingerprint, X509* renewed,
                const std::map<std::string, std::string>& upgrades) {
    // A fingerprint text that is not 20 bytes of hex names nothing: skipped silently.
    Sha1Hash hash{};
    if (!HexToBytesInto(oldFingerprint, hash.data(), hash.size()) ||
        oldFingerprint.size() != 2 * hash.size()) {
        return false;
    }
    StoreCertificatePtr oldContext = store.FindBySha1(hash, nullptr);
    if (!oldContext) {
        ReportApiErrorBox("CertFindCertificateInStore", store.LastError());
        return false;
    }
    const std::optional<KeyProviderInfo> oldInfo = store.GetKeyProviderInfo(*oldContext);
    if (!oldInfo) {
        ReportApiErrorBox("CertGetCertificateContextProperty", store.LastError());
        return false;
    }
    if (renewed == nullptr) return false;
    StoreCertificatePtr newContext = store.CreateContext(ToDer(renewed));
    if (!newContext) {
        ReportApiErrorBox("CertCreateCertificateContext", store.LastError());
        return false;
    }
    KeyProviderInfo newInfo = *oldInfo;
    if (IsSigningOnlyRsaCertificate(renewed)) {
        const auto upgrade = upgrades.find(newInfo.providerName);
        if (upgrade != upgrades.end()) {
            newInfo.providerName = upgrade->second;
            newInfo.providerType = kProvRsaAes;
        }
    }
    if (!store.SetKeyProviderInfo(*newContext, newInfo)) {
        ReportApiErrorBox("CertSetCertificateContextProperty", store.LastError());
        return false;
    }
    // The new certificate goes in before the old one goes out, so that a failure in
    // between never leaves the key without a certificate.
    if (!store.AddAlways(*newContext)) {
        ReportApiErrorBox("CertAddCertificateContextToStore", store.LastError());
        return false;
    }
    if (!store.Delete(std::move(oldContext))) {
        ReportApiError("CertDeleteCertificateFromStore", store.LastError(), true, true);
    }
    return true;
}

}  // namespace

bool IsVistaOrLater() {
    return true;
}

std::map<std::string, std::string> BuildProviderUpgradeTable(bool vistaOrLater) {
    const std::string target = AesProviderName(vistaOrLater);
    return {{kMsEnhancedProvider, target}, {kMsStrongProvider, target}, {target, target}};
}

bool IsSigningOnlyRsaCertificate(X509* certificate) {
    if (certificate == nullptr) return false;
    X509_check_purpose(certificate, -1, 0);
    if ((X509_get_extension_flags(certificate) & EXFLAG_KUSAGE) == 0) return false;
    const uint32_t usage = X509_get_key_usage(certificate);
    const uint32_t signingBits = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;
    if (usage == 0 || (usage & ~signingBits) != 0) return false;
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

ReplacementMap ReplaceCertificatesInStore(const ReplacementMap& chosen,
                                          const NewCertificateMap& renewed) {
    return ReplaceCertificatesInStore(chosen, renewed, OpenPersonalStore, IsVistaOrLater());
}

ReplacementMap ReplaceCertificatesInStore(const ReplacementMap& chosen,
                                          const NewCertificateMap& renewed,
                                          const PersonalStoreOpener& open, bool vistaOrLater,
                                          bool* cancelled) {
    ReplacementMap done;
    long error = 0;
    PersonalStorePtr store = open(error);
    if (!store) {
        if (IsUserCancelledError(error)) {
            if (cancelled != nullptr) *cancelled = true;
        } else {
            ReportApiErrorBox("CertOpenSystemStore", error);
        }
        return done;
    }
    const auto upgrades = BuildProviderUpgradeTable(vistaOrLater);
    for (const auto& [oldFingerprint, newFingerprint] : chosen) {
        const auto found = renewed.find(newFingerprint);
        X509* renewedCertificate = found == renewed.end() ? nullptr : found->second;
        if (ReplaceOne(*store, oldFingerprint, renewedCertificate, upgrades)) {
            done[oldFingerprint] = newFingerprint;
        }
    }
    store->Close();
    return done;
}
