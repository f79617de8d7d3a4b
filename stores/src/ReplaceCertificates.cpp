#include "stores/ReplaceCertificates.h"

#include <vector>

#include "certs/Hex.h"
#include "stores/StoreErrors.h"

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
bool ReplaceOne(PersonalStore& store, const std::string& oldFingerprint, X509* renewed) {
    // A fingerprint text that is not 20 bytes of hex names nothing: skipped silently.
    Sha1Hash hash{};
    if (!HexToBytesInto(oldFingerprint, hash.data(), hash.size()) ||
        oldFingerprint.size() != 2 * hash.size()) {
        return false;
    }
    StoreCertificatePtr oldContext = store.FindBySha1(hash, nullptr);
    if (!oldContext) {
        ReportStoreError(store.LastCall(), store.LastError(), true);
        return false;
    }
    const std::optional<KeyProviderInfo> oldInfo = store.GetKeyProviderInfo(*oldContext);
    if (!oldInfo) {
        ReportStoreError(store.LastCall(), store.LastError(), true);
        return false;
    }
    if (renewed == nullptr) return false;
    StoreCertificatePtr newContext = store.CreateContext(ToDer(renewed));
    if (!newContext) {
        ReportStoreError(store.LastCall(), store.LastError(), true);
        return false;
    }
    if (!store.SetKeyProviderInfo(*newContext, *oldInfo)) {
        ReportStoreError(store.LastCall(), store.LastError(), true);
        return false;
    }
    // The new certificate goes in before the old one goes out, so that a failure in
    // between never leaves the key without a certificate.
    if (!store.AddAlways(*newContext)) {
        ReportStoreError(store.LastCall(), store.LastError(), true);
        return false;
    }
    if (!store.Delete(std::move(oldContext))) {
        ReportStoreError(store.LastCall(), store.LastError(), true, true);
    }
    return true;
}

}  // namespace

ReplacementMap ReplaceCertificatesInStore(const ReplacementMap& chosen,
                                          const NewCertificateMap& renewed) {
    return ReplaceCertificatesInStore(chosen, renewed, OpenPersonalStore);
}

ReplacementMap ReplaceCertificatesInStore(const ReplacementMap& chosen,
                                          const NewCertificateMap& renewed,
                                          const PersonalStoreOpener& open, bool* cancelled) {
    ReplacementMap done;
    long error = 0;
    PersonalStorePtr store = open(error);
    if (!store) {
        if (IsUserCancelledError(error)) {
            if (cancelled != nullptr) *cancelled = true;
        } else {
            ReportStoreOpenError(error, true);
        }
        return done;
    }
    for (const auto& [oldFingerprint, newFingerprint] : chosen) {
        const auto found = renewed.find(newFingerprint);
        X509* renewedCertificate = found == renewed.end() ? nullptr : found->second;
        if (ReplaceOne(*store, oldFingerprint, renewedCertificate)) {
            done[oldFingerprint] = newFingerprint;
        }
    }
    store->Close();
    return done;
}
