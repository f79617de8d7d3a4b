#include "app/ApplyRenewal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/CardOperation.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "pkcs11/TokenContent.h"
#include "stores/NssPersonalStore.h"
#include "stores/Pkcs12Rewrite.h"
#include "stores/ReplaceCertificates.h"

namespace {

constexpr unsigned kStringNothingToDo = 102;
constexpr unsigned kStringRenewCertificates = 297;

// One change per card operation, as the worker left it.
void RecordCardChanges(const ProposalModel& model, const std::vector<CardOperation>& operations,
                       RenewalOutcome& outcome) {
    for (const CardOperation& operation : operations) {
        AppliedChange change;
        change.row = operation.row;
        change.place = ChangePlace::Token;
        change.where = model.CardSource()->tokenLabel;
        // Done when every step it has took effect on the token.
        change.succeeded = (operation.newCertificate == nullptr || operation.installed) &&
                           (operation.oldHandle == CK_INVALID_HANDLE || operation.oldRemoved);
        if (!change.succeeded) {
            change.what = operation.failed ? operation.failedStep : "card";
            change.reason = operation.failed ? operation.reason : "it was not carried out";
        }
        outcome.changes.push_back(std::move(change));
    }
}

void ApplyOnCard(const ProposalModel& model, const RenewalSource& source, UserInterface& ui,
                 RenewalOutcome& outcome) {
    std::vector<CardOperation> operations = BuildCardOperations(model);
    if (operations.empty()) return;
    const std::vector<std::string> tasks = BuildCardTaskTexts(operations);

    // The worker gets the module, the operations and the flag; RunTasks returns only after
    // the worker has finished, so they are read below without further synchronisation.
    PKCS11Base& pkcs11 = *source.pkcs11;
    bool& reinsertTokenAdvised = outcome.reinsertTokenAdvised;
    bool ran = false;
    ui.RunTasks(VtrCommon::LoadString(kStringRenewCertificates), tasks,
                [&pkcs11, &operations, &reinsertTokenAdvised, &ran](ProgressSink& progress) {
                    ran = true;
                    RunCardOperations(pkcs11, operations, reinsertTokenAdvised, progress);
                });
    if (ran) RecordCardChanges(model, operations, outcome);

    for (const CardOperation& operation : operations) {
        if (operation.oldHandle == CK_INVALID_HANDLE || operation.newCertificate == nullptr) {
            continue;
        }
        const CertificateObject* object =
            source.tokenContent->GetCertificateObject(operation.oldHandle);
        if (object == nullptr || !object->certificate) continue;
        outcome.processedCertificates.insert(object->certificate.get());
        // Only a certificate that took the old one's place counts; a failed install or delete
        // left the old certificate on the card and its copies must stay.
        if (operation.installed && operation.oldRemoved) {
            outcome.renewedFingerprints[GetCertificateFingerprint(object->certificate.get())] =
                GetCertificateFingerprint(operation.newCertificate);
        }
    }
}

// The ticked replacements of one store's rows: old fingerprint -> chosen new fingerprint,
// and the row of each.
struct StoreReplacements {
    ReplacementMap chosen;
    std::map<std::string, size_t> rowOf;
};

StoreReplacements ChosenReplacements(const ProposalModel& model, size_t store) {
    StoreReplacements replacements;
    for (const size_t row : model.RowsToApply()) {
        if (model.RowStore(row) != store || model.RowKey(row).certificate == nullptr ||
            model.Operation(row) != RowOperation::DeleteAndInstall) {
            continue;
        }
        const std::string& fingerprint = model.OwnFingerprint(row);
        replacements.chosen[fingerprint] = model.RowChoice(row);
        replacements.rowOf[fingerprint] = row;
    }
    return replacements;
}

// Carries out one store's replacements (not empty). False when a password prompt the
// change needed was cancelled: nothing was changed in that store.
bool ApplyInStore(const ProposalModel& model, size_t store, StoreReplacements replacements,
                  const NewCertificateMap& renewed, RenewalOutcome& outcome,
                  const PersonalStoreOpener& openStore,
                  const std::function<void()>& beforeStoreChange) {
    const RenewalSource& source = *model.Store(store).source;
    ReplacementMap& chosen = replacements.chosen;
    std::map<std::string, size_t>& rowOf = replacements.rowOf;
    for (const auto& [fingerprint, row] : rowOf) {
        outcome.processedCertificates.insert(model.OldCertificate(row));
    }

    if (source.IsPfxFile()) {
        // A PKCS#12 file holds one certificate with its key: one new file at most.
        const auto& [oldFingerprint, newFingerprint] = *chosen.begin();
        const auto found = renewed.find(newFingerprint);
        X509* newCertificate = found == renewed.end() ? nullptr : found->second;
        Pkcs12Password password;
        if (source.pfxPassword != nullptr) password = *source.pfxPassword;
        ChangeResult result;
        std::string newPfxPath;
        const bool written = RewritePkcs12File(source.pfxPath, password, newCertificate, newPfxPath,
                                               oldFingerprint, &result);
        if (password && !password->empty()) OPENSSL_cleanse(password->data(), password->size());
        if (written) {
            outcome.renewedFingerprints[oldFingerprint] = newFingerprint;
            outcome.newPfxPath = newPfxPath;
        }
        AppliedChange change;
        change.row = rowOf[oldFingerprint];
        change.succeeded = written;
        change.place = ChangePlace::NewFile;
        change.where = written ? newPfxPath : source.pfxPath;
        change.what = result.what;
        change.reason = result.why;
        outcome.changes.push_back(std::move(change));
        return true;
    }
    if (beforeStoreChange) beforeStoreChange();
    bool cancelled = false;
    const ChangeResults results = ApplyStoreReplacements(chosen, renewed, openStore, &cancelled);
    if (cancelled) return false;
    for (const auto& [oldFingerprint, row] : rowOf) {
        AppliedChange change;
        change.row = row;
        const auto found = results.find(oldFingerprint);
        change.succeeded = found != results.end() && found->second.done;
        if (change.succeeded) {
            outcome.renewedFingerprints[oldFingerprint] = chosen[oldFingerprint];
        } else if (found != results.end()) {
            change.what = found->second.what;
            change.reason = found->second.why;
        }
        change.place = ChangePlace::PersonalStore;
        change.where = source.storeLocation.empty() ? DefaultNssDatabase() : source.storeLocation;
        outcome.changes.push_back(std::move(change));
    }
    return true;
}

void SortChanges(RenewalOutcome& outcome) {
    std::sort(outcome.changes.begin(), outcome.changes.end(),
              [](const AppliedChange& a, const AppliedChange& b) { return a.row < b.row; });
}

}  // namespace

ApplyStatus ApplyRenewal(const ProposalModel& model, const RenewalSource& source,
                         const NewCertificateMap& renewed, UserInterface& ui,
                         RenewalOutcome& outcome, const PersonalStoreOpener& openStore,
                         const std::function<void()>& beforeStoreChange) {
    outcome = RenewalOutcome{};
    if (source.IsCard()) {
        ApplyOnCard(model, source, ui, outcome);
        return ApplyStatus::Applied;
    }
    StoreReplacements replacements = ChosenReplacements(model, 0);
    if (replacements.chosen.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNothingToDo), MessageIcon::Information);
        return ApplyStatus::NothingToDo;
    }
    if (!ApplyInStore(model, 0, std::move(replacements), renewed, outcome, openStore,
                      beforeStoreChange)) {
        outcome = RenewalOutcome{};
        return ApplyStatus::Cancelled;
    }
    SortChanges(outcome);
    return ApplyStatus::Applied;
}

ApplyStatus ApplyRenewalToStores(const ProposalModel& model, const NewCertificateMap& renewed,
                                 UserInterface& ui, RenewalOutcome& outcome,
                                 const std::vector<StoreApplyTarget>& targets) {
    outcome = RenewalOutcome{};
    std::vector<StoreReplacements> perStore;
    bool anything = false;
    for (size_t store = 0; store < model.StoreCount(); ++store) {
        perStore.push_back(ChosenReplacements(model, store));
        anything = anything || !perStore.back().chosen.empty();
    }
    const RenewalSource* card = model.CardSource();
    const bool cardWork = card != nullptr && !BuildCardOperations(model).empty();
    if (!anything && !cardWork) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNothingToDo), MessageIcon::Information);
        return ApplyStatus::NothingToDo;
    }
    for (size_t store = 0; store < model.StoreCount(); ++store) {
        if (perStore[store].chosen.empty() || model.Store(store).source->IsCard()) continue;
        const StoreApplyTarget target =
            store < targets.size() ? targets[store] : StoreApplyTarget{};
        const PersonalStoreOpener& open = target.open ? target.open : OpenPersonalStore;
        const std::map<std::string, size_t> rowOf = perStore[store].rowOf;
        if (!ApplyInStore(model, store, std::move(perStore[store]), renewed, outcome, open,
                          target.beforeChange)) {
            // The other stores go on: this one's rows stay as they were, and say why.
            for (const auto& [fingerprint, row] : rowOf) {
                AppliedChange change;
                change.row = row;
                change.place = ChangePlace::PersonalStore;
                change.where = model.Store(store).source->storeLocation;
                change.what = "open the database";
                change.reason = "the password question was cancelled";
                outcome.changes.push_back(std::move(change));
            }
        }
    }
    if (cardWork) ApplyOnCard(model, *card, ui, outcome);
    SortChanges(outcome);
    return ApplyStatus::Applied;
}
