#include "app/ApplyRenewal.h"

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "app/CardOperation.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "pkcs11/TokenContent.h"
#include "stores/Pkcs12Rewrite.h"
#include "stores/ReplaceCertificates.h"

namespace {

constexpr unsigned kStringNothingToDo = 102;
constexpr unsigned kStringRenewCertificates = 297;

void ApplyOnCard(const ProposalModel& model, const RenewalSource& source, UserInterface& ui,
                 RenewalOutcome& outcome) {
    std::vector<CardOperation> operations = BuildCardOperations(model);
    if (operations.empty()) return;
    const std::vector<std::string> tasks = BuildCardTaskTexts(operations);

    // The worker gets the module, the operations and the flag; RunTasks returns only after
    // the worker has finished, so they are read below without further synchronisation.
    PKCS11Base& pkcs11 = *source.pkcs11;
    bool& reinsertTokenAdvised = outcome.reinsertTokenAdvised;
    ui.RunTasks(VtrCommon::LoadString(kStringRenewCertificates), tasks,
                [&pkcs11, &operations, &reinsertTokenAdvised](ProgressSink& progress) {
                    RunCardOperations(pkcs11, operations, reinsertTokenAdvised, progress);
                });

    for (const CardOperation& operation : operations) {
        if (operation.oldHandle == CK_INVALID_HANDLE || operation.newCertificate == nullptr) {
            continue;
        }
        const CertificateObject* object =
            source.tokenContent->GetCertificateObject(operation.oldHandle);
        if (object == nullptr || !object->certificate) continue;
        outcome.processedCertificates.insert(object->certificate.get());
        // Only a certificate that took the old one's place counts; a failed install left the
        // old certificate on the card (written back) and its copies must stay.
        if (operation.installed) {
            outcome.renewedFingerprints[GetCertificateFingerprint(object->certificate.get())] =
                GetCertificateFingerprint(operation.newCertificate);
        }
    }
}

ApplyStatus ApplyInStore(const ProposalModel& model, const RenewalSource& source,
                         const NewCertificateMap& renewed, UserInterface& ui,
                         RenewalOutcome& outcome, const PersonalStoreOpener& openStore) {
    ReplacementMap chosen;
    for (size_t row = 0; row < model.RowCount(); ++row) {
        X509* certificate = model.RowKey(row).certificate;
        if (!model.IsChecked(row) || certificate == nullptr) continue;
        const std::string& fingerprint = model.OwnFingerprint(row);
        const std::string& choice = model.RowChoice(row);
        if (choice.empty() || choice == fingerprint) continue;
        outcome.processedCertificates.insert(certificate);
        chosen[fingerprint] = choice;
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
        const bool written = RewritePkcs12File(source.pfxPath, password, newCertificate,
                                               outcome.newPfxPath, oldFingerprint);
        if (password && !password->empty()) OPENSSL_cleanse(password->data(), password->size());
        if (written) outcome.renewedFingerprints[oldFingerprint] = newFingerprint;
    } else {
        outcome.renewedFingerprints =
            ReplaceCertificatesInStore(chosen, renewed, openStore, IsVistaOrLater());
    }
    return ApplyStatus::Applied;
}

}  // namespace

ApplyStatus ApplyRenewal(const ProposalModel& model, const RenewalSource& source,
                         const NewCertificateMap& renewed, UserInterface& ui,
                         RenewalOutcome& outcome, const PersonalStoreOpener& openStore) {
    outcome = RenewalOutcome{};
    if (source.IsCard()) {
        ApplyOnCard(model, source, ui, outcome);
        return ApplyStatus::Applied;
    }
    return ApplyInStore(model, source, renewed, ui, outcome, openStore);
}
