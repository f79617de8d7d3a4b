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
        if (operation.oldHandle != CK_INVALID_HANDLE && model.Source().tokenContent != nullptr) {
            const CertificateObject* object =
                model.Source().tokenContent->GetCertificateObject(operation.oldHandle);
            if (object != nullptr && object->certificate) {
                change.oldFingerprint = GetCertificateFingerprint(object->certificate.get());
            }
        }
        change.place = ChangePlace::Token;
        change.where = model.Source().tokenLabel;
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

ApplyStatus ApplyInStore(const ProposalModel& model, const RenewalSource& source,
                         const NewCertificateMap& renewed, UserInterface& ui,
                         RenewalOutcome& outcome, const PersonalStoreOpener& openStore,
                         const std::function<void()>& beforeStoreChange) {
    ReplacementMap chosen;
    std::map<std::string, size_t> rowOf;
    for (const size_t row : model.RowsToApply()) {
        X509* certificate = model.RowKey(row).certificate;
        if (certificate == nullptr || model.Operation(row) != RowOperation::DeleteAndInstall) {
            continue;
        }
        const std::string& fingerprint = model.OwnFingerprint(row);
        outcome.processedCertificates.insert(certificate);
        chosen[fingerprint] = model.RowChoice(row);
        rowOf[fingerprint] = row;
    }
    if (chosen.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNothingToDo), MessageIcon::Information);
        return ApplyStatus::NothingToDo;
    }

    if (source.IsPfxFile()) {
        // A PKCS#12 file holds one certificate with its key: one new file at most.
        const auto& [oldFingerprint, newFingerprint] = *chosen.begin();
        const auto found = renewed.find(newFingerprint);
        X509* newCertificate = found == renewed.end() ? nullptr : found->second;
        Pkcs12Password password;
        if (source.pfxPassword != nullptr) password = *source.pfxPassword;
        ChangeResult result;
        const bool written = RewritePkcs12File(source.pfxPath, password, newCertificate,
                                               outcome.newPfxPath, oldFingerprint, &result);
        if (password && !password->empty()) OPENSSL_cleanse(password->data(), password->size());
        if (written) outcome.renewedFingerprints[oldFingerprint] = newFingerprint;
        AppliedChange change;
        change.row = rowOf[oldFingerprint];
        change.oldFingerprint = oldFingerprint;
        change.succeeded = written;
        change.place = ChangePlace::NewFile;
        // A failure names the file that was to be written; only when its name is not known
        // (no renewed certificate, a name too long) the old file stands for it.
        if (written) {
            change.where = outcome.newPfxPath;
        } else if (const std::optional<std::string> newPath =
                       newCertificate == nullptr
                           ? std::nullopt
                           : RenewedPkcs12Path(source.pfxPath,
                                               X509_get0_notAfter(newCertificate))) {
            change.where = *newPath;
        } else {
            change.place = ChangePlace::PfxFile;
            change.where = source.pfxPath;
        }
        change.what = result.what;
        change.reason = result.why;
        outcome.changes.push_back(std::move(change));
    } else {
        if (beforeStoreChange) beforeStoreChange();
        bool cancelled = false;
        const ChangeResults results =
            ApplyStoreReplacements(chosen, renewed, openStore, &cancelled);
        if (cancelled) {
            outcome = RenewalOutcome{};
            return ApplyStatus::Cancelled;
        }
        for (const auto& [oldFingerprint, row] : rowOf) {
            AppliedChange change;
            change.row = row;
            change.oldFingerprint = oldFingerprint;
            const auto found = results.find(oldFingerprint);
            change.succeeded = found != results.end() && found->second.done;
            if (change.succeeded) {
                outcome.renewedFingerprints[oldFingerprint] = chosen[oldFingerprint];
            } else if (found != results.end()) {
                change.what = found->second.what;
                change.reason = found->second.why;
            }
            change.place = ChangePlace::PersonalStore;
            change.where =
                source.storeLocation.empty() ? DefaultNssDatabase() : source.storeLocation;
            outcome.changes.push_back(std::move(change));
        }
    }
    std::sort(outcome.changes.begin(), outcome.changes.end(),
              [](const AppliedChange& a, const AppliedChange& b) { return a.row < b.row; });
    return ApplyStatus::Applied;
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
    return ApplyInStore(model, source, renewed, ui, outcome, openStore, beforeStoreChange);
}
