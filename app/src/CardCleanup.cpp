#include "app/CardCleanup.h"

#include <optional>
#include <utility>
#include <vector>

#include "certs/Hex.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "platform/SystemError.h"
#include "stores/StoreErrors.h"

namespace {

constexpr unsigned kStringReinsertToken = 111;

// Every store entry with this fingerprint. The contexts stay valid after the store moved on,
// so they are collected first and judged afterwards.
std::vector<StoreCertificatePtr> FindCopies(PersonalStore& store, const Sha1Hash& hash) {
    std::vector<StoreCertificatePtr> copies;
    for (StoreCertificatePtr found = store.FindBySha1(hash, nullptr); found;
         found = store.FindBySha1(hash, copies.back().get())) {
        copies.push_back(std::move(found));
    }
    return copies;
}

// The copies of the old card certificates that belong to the card's key provider.
std::vector<StoreCertificatePtr> MarkCardCopies(PersonalStore& store,
                                                const RenewedFingerprintMap& renewedFingerprints,
                                                const std::string& cardProviderName) {
    std::vector<StoreCertificatePtr> marked;
    for (const auto& [oldFingerprint, newFingerprint] : renewedFingerprints) {
        Sha1Hash hash{};
        if (oldFingerprint.size() != 2 * hash.size() ||
            !HexToBytesInto(oldFingerprint, hash.data(), hash.size())) {
            continue;
        }
        for (StoreCertificatePtr& copy : FindCopies(store, hash)) {
            const std::optional<KeyProviderInfo> info = store.GetKeyProviderInfo(*copy);
            if (!info) {
                ReportEvent(
                    EVENTLOG_WARNING_TYPE,
                    VtrCommon::FormatText("No key prov info prop for cert with fingerprint %s",
                                          oldFingerprint.c_str()));
            } else if (info->providerName == cardProviderName) {
                marked.push_back(std::move(copy));
            } else {
                ReportEvent(
                    EVENTLOG_INFORMATION_TYPE,
                    VtrCommon::FormatText("Unexpected prov name (%s) for cert with fingerprint %s",
                                          info->providerName.c_str(), oldFingerprint.c_str()));
            }
        }
    }
    return marked;
}

void ReportOpenFailure(long error, UserInterface& ui) {
    if (IsMissingStoreError(error)) {
        // No personal store on this machine: there are no copies to tidy, nothing needs the
        // database, and nothing is wrong, so nothing is told.
        TakeStoreOpenCall();
    } else if (!IsUserCancelledError(error)) {
        ReportStoreOpenError(error, false);
        ui.ShowMessage(GetSystemErrorText(error), MessageIcon::Error);
    }
}

}  // namespace

void RemoveCardCertificateCopies(const RenewedFingerprintMap& renewedFingerprints,
                                 bool reinsertTokenAdvised, const std::string& cardProviderName,
                                 const PersonalStoreOpener& openStore, UserInterface& ui) {
    long error = 0;
    // Nothing replaced on the card leaves no copies to tidy: the store (and its password
    // prompt) stays closed.
    const bool anyReplaced = !renewedFingerprints.empty();
    PersonalStorePtr store = anyReplaced ? openStore(error) : nullptr;
    if (store) {
        for (StoreCertificatePtr& copy :
             MarkCardCopies(*store, renewedFingerprints, cardProviderName)) {
            if (!store->Delete(std::move(copy))) {
                ReportStoreError(store->LastCall(), store->LastError(), false);
                ui.ShowMessage(GetSystemErrorText(store->LastError()), MessageIcon::Error);
            }
        }
    } else if (anyReplaced) {
        ReportOpenFailure(error, ui);
    }
    if (reinsertTokenAdvised) {
        ui.ShowMessage(VtrCommon::LoadString(kStringReinsertToken), MessageIcon::Information);
    }
    if (store) store->Close();
}
