#include "stores/ReplaceCertificates.h"

#include <vector>

#include "certs/CommonName.h"
#include "certs/DerEncoding.h"
#include "certs/Fingerprint.h"
#include "certs/Hex.h"
#include "certs/PathAuthorities.h"
#include "platform/EventLog.h"
#include "stores/StoreErrors.h"

namespace {

// Reports a failed store call and notes it as the change's result.
bool Failed(PersonalStore& store, ChangeResult& result, bool showMessageBox) {
    ReportStoreError(store.LastCall(), store.LastError(), showMessageBox);
    result.what = store.LastCall().empty() ? "store" : store.LastCall();
    result.why = {
        FailureKind::StoreError, {}, StoreErrorReason(store.LastCall(), store.LastError())};
    return false;
}

// The renewed certificate is in the store beside the old one, which could not be deleted:
// the key works with either, but the change is not complete, and the result says so.
bool OldNotDeleted(PersonalStore& store, ChangeResult& result, bool showMessageBox) {
    ReportStoreError(store.LastCall(), store.LastError(), showMessageBox, true);
    result.added = true;
    result.what = store.LastCall().empty() ? "delete the old certificate" : store.LastCall();
    result.why = {
        FailureKind::StoreOldNotDeleted, {}, StoreErrorReason(store.LastCall(), store.LastError())};
    return false;
}

// Replaces one certificate; true when the new certificate is in the store and the old one
// is gone. A failed delete after the add is a failed change (`added` says the renewed
// certificate is in place).
bool ReplaceOne(PersonalStore& store, const std::string& oldFingerprint, X509* renewed,
                ChangeResult& result, bool showMessageBox) {
    // A fingerprint text that is not 20 bytes of hex names nothing: skipped silently.
    Sha1Hash hash{};
    if (!HexToBytesInto(oldFingerprint, hash.data(), hash.size()) ||
        oldFingerprint.size() != 2 * hash.size()) {
        result.what = "find the old certificate";
        result.why = {FailureKind::NotNamedByFingerprint, {}, {}};
        return false;
    }
    StoreCertificatePtr oldContext = store.FindBySha1(hash, nullptr);
    if (!oldContext) return Failed(store, result, showMessageBox);
    const std::optional<KeyProviderInfo> oldInfo = store.GetKeyProviderInfo(*oldContext);
    if (!oldInfo) return Failed(store, result, showMessageBox);
    if (renewed == nullptr) {
        result.what = "find the renewed certificate";
        result.why = {FailureKind::NoRenewedCertificate, {}, {}};
        return false;
    }
    // The store may hold the renewed certificate with the key already (an earlier run, or
    // another program): only the old one is left to delete, and the change says so.
    Sha1Hash renewedHash{};
    const std::string renewedFingerprint = GetCertificateFingerprint(renewed);
    if (HexToBytesInto(renewedFingerprint, renewedHash.data(), renewedHash.size())) {
        if (StoreCertificatePtr there = store.FindBySha1(renewedHash, nullptr);
            there && store.GetKeyProviderInfo(*there)) {
            result.alreadyThere = true;
            if (!store.Delete(std::move(oldContext))) {
                return OldNotDeleted(store, result, showMessageBox);
            }
            result.done = true;
            return true;
        }
    }
    StoreCertificatePtr newContext = store.CreateContext(CertificateDer(renewed));
    if (!newContext) return Failed(store, result, showMessageBox);
    if (!store.SetKeyProviderInfo(*newContext, *oldInfo))
        return Failed(store, result, showMessageBox);
    // The new certificate goes in before the old one goes out, so that a failure in
    // between never leaves the key without a certificate.
    if (!store.AddAlways(*newContext)) return Failed(store, result, showMessageBox);
    if (!store.Delete(std::move(oldContext))) return OldNotDeleted(store, result, showMessageBox);
    result.done = true;
    return true;
}

// Adds the CA certificates that verified a renewal now in the store. They only help clients
// build the path, so a refusal costs the renewal nothing: it is told as a warning.
void AddPathAuthorities(PersonalStore& store, const std::vector<X509*>& path) {
    for (X509* authority : AuthoritiesToInstall(path)) {
        bool added = false;
        const std::string subject = "\"" + GetSubjectCommonName(authority) + "\"";
        if (!store.AddAuthority(CertificateDer(authority), &added)) {
            ReportEvent(EVENTLOG_WARNING_TYPE,
                        "The CA certificate " + subject +
                            " that verified the renewal was not added to the store (" +
                            StoreErrorReason(store.LastCall(), store.LastError()) +
                            "); clients that trust only the root may not find the path");
        } else if (added) {
            ReportEvent(EVENTLOG_INFORMATION_TYPE,
                        "The CA certificate " + subject + " was added to the store");
        }
    }
}

ChangeResults Replace(const ReplacementMap& chosen, const NewCertificateMap& renewed,
                      const PersonalStoreOpener& open, bool* cancelled, bool showMessageBox,
                      const PathAuthorityMap& authorities) {
    ChangeResults results;
    long error = 0;
    PersonalStorePtr store = open(error);
    if (!store) {
        if (IsUserCancelledError(error)) {
            if (cancelled != nullptr) *cancelled = true;
            return results;
        }
        const std::string call = TakeStoreOpenCall();
        ReportStoreError(call, error, showMessageBox);
        for (const auto& [oldFingerprint, newFingerprint] : chosen) {
            results[oldFingerprint] = {
                false, call, {FailureKind::StoreNotOpened, {}, StoreErrorReason(call, error)}};
        }
        return results;
    }
    for (const auto& [oldFingerprint, newFingerprint] : chosen) {
        const auto found = renewed.find(newFingerprint);
        X509* renewedCertificate = found == renewed.end() ? nullptr : found->second;
        ReplaceOne(*store, oldFingerprint, renewedCertificate, results[oldFingerprint],
                   showMessageBox);
        const auto path = authorities.find(oldFingerprint);
        const ChangeResult& result = results[oldFingerprint];
        if ((result.done || result.added) && path != authorities.end()) {
            AddPathAuthorities(*store, path->second);
        }
    }
    store->Close();
    return results;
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
    for (const auto& [oldFingerprint, result] :
         Replace(chosen, renewed, open, cancelled, true, {})) {
        // The renewed certificate in place counts here even when the old one stayed: the
        // message box has told that.
        if (result.done || result.added) done[oldFingerprint] = chosen.at(oldFingerprint);
    }
    return done;
}

ChangeResults ApplyStoreReplacements(const ReplacementMap& chosen, const NewCertificateMap& renewed,
                                     const PersonalStoreOpener& open, bool* cancelled,
                                     const PathAuthorityMap& authorities) {
    return Replace(chosen, renewed, open, cancelled, false, authorities);
}
