#include "app/CardOperation.h"

#include <cstring>
#include <optional>

#include "CardCertificateBackup.h"
#include "app/UserInterface.h"
#include "certs/Hex.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "common/UtfConverter.h"
#include "pkcs11/PKCS11Base.h"
#include "pkcs11/TokenContent.h"
#include "platform/EventLog.h"

namespace {

constexpr unsigned kStringDeleteOld = 295;
constexpr unsigned kStringInstallNew = 296;

X509* FindRenewed(const NewCertificateMap& renewed, const std::string& fingerprint) {
    if (fingerprint.empty()) return nullptr;
    const auto found = renewed.find(fingerprint);
    return found == renewed.end() ? nullptr : found->second;
}

std::string TaskText(unsigned format, const std::string& label) {
    const std::string shown = UtfConverter::ToDisplayUtf8(label);
    return VtrCommon::FormatText(VtrCommon::LoadString(format).c_str(), shown.c_str());
}

}  // namespace

std::vector<CardOperation> BuildCardOperations(const ProposalModel& model) {
    std::vector<CardOperation> operations;
    const TokenContent* content = model.Source().tokenContent;
    if (content == nullptr) return operations;
    for (const auto& [handle, choice] : model.TickedCardChoices()) {
        if (const CertificateObject* object = content->GetCertificateObject(handle)) {
            if (choice == object->GetFingerprint()) continue;
            CardOperation operation{object->label, object->id, handle,
                                    FindRenewed(model.Renewed(), choice)};
            operation.oldObject = object;
            operations.push_back(std::move(operation));
        } else if (const PublicKeyObject* key = content->GetPublicKeyObject(handle)) {
            if (choice.empty()) continue;
            operations.push_back(
                {key->label, key->id, CK_INVALID_HANDLE, FindRenewed(model.Renewed(), choice)});
        }
    }
    return operations;
}

std::vector<std::string> BuildCardTaskTexts(const std::vector<CardOperation>& operations) {
    std::vector<std::string> texts;
    for (const CardOperation& operation : operations) {
        if (operation.oldHandle != CK_INVALID_HANDLE) {
            texts.push_back(TaskText(kStringDeleteOld, operation.label));
        }
        if (operation.newCertificate != nullptr) {
            texts.push_back(TaskText(kStringInstallNew, operation.label));
        }
    }
    return texts;
}

namespace {

// "label" (ID id) as events name a card object.
std::string ObjectName(const CardOperation& operation) {
    return VtrCommon::FormatText("\"%s\" (ID %s)",
                                 UtfConverter::ToDisplayUtf8(operation.label).c_str(),
                                 operation.id.c_str());
}

void ReportCardEvent(int type, const CardOperation& operation, const char* what) {
    ReportEvent(type, VtrCommon::FormatText("Card certificate %s: %s",
                                            ObjectName(operation).c_str(), what));
}

// True when a search of the token finds no certificate object with this ID.
bool HoldsNoCertificate(PKCS11Base& pkcs11, const std::string& idHex) {
    ByteString id;
    if (!HexToBytes(idHex, id)) return false;
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    ByteString classBytes(sizeof certificateClass);
    std::memcpy(classBytes.data(), &certificateClass, sizeof certificateClass);
    const auto found = pkcs11.FindObjects({{CKA_CLASS, classBytes}, {CKA_ID, id}});
    return found && found->empty();
}

// Runs one operation from line `step` on; returns the line after its last.
size_t RunOperation(PKCS11Base& pkcs11, CardOperation& operation, size_t step,
                    bool& reinsertTokenAdvised, ProgressSink& progress) {
    const bool hasDelete = operation.oldHandle != CK_INVALID_HANDLE;
    const bool hasInstall = operation.newCertificate != nullptr;
    const size_t deleteStep = step;
    const size_t installStep = hasDelete ? step + 1 : step;
    const size_t nextStep = installStep + (hasInstall ? 1 : 0);

    // Nothing is destroyed for an install that cannot even be attempted.
    if (hasInstall) {
        const std::string refusal =
            CardInstallRefusal(operation.id, operation.label, operation.newCertificate);
        if (!refusal.empty()) {
            ReportCardEvent(EVENTLOG_ERROR_TYPE, operation, ("not replaced, " + refusal).c_str());
            if (hasDelete) progress.TaskEnded(deleteStep, false);
            progress.TaskEnded(installStep, false);
            return nextStep;
        }
    }

    bool goOn = true;
    bool restored = false;
    std::optional<CardCertificateBackup> backup;
    if (hasDelete) {
        progress.TaskStarted(deleteStep);
        if (operation.oldObject != nullptr) {
            backup = BackUpCardCertificate(pkcs11, operation.oldHandle, *operation.oldObject);
        }
        if (!backup) {
            ReportCardEvent(EVENTLOG_ERROR_TYPE, operation,
                            "not deleted, the object could not be confirmed as the certificate "
                            "that was read");
            goOn = false;
        } else {
            goOn = pkcs11.DestroyObject(operation.oldHandle);
        }
        progress.TaskEnded(deleteStep, goOn);
    }
    // The new certificate is written only after its predecessor is gone; a skipped install
    // keeps its line untouched.
    if (hasInstall && goOn) {
        progress.TaskStarted(installStep);
        // A key that seemed to lack a certificate may have one that could not be read: it
        // never gets a second one under the same ID.
        if (!hasDelete && !HoldsNoCertificate(pkcs11, operation.id)) {
            ReportCardEvent(EVENTLOG_ERROR_TYPE, operation,
                            "not installed, the token may already hold a certificate under "
                            "this ID");
            progress.TaskEnded(installStep, false);
            return nextStep;
        }
        operation.installed =
            pkcs11.CreateCertificate(operation.id, operation.label, 0, operation.newCertificate);
        progress.TaskEnded(installStep, operation.installed);
        operation.oldRemoved = true;
        if (!operation.installed && backup) {
            ReportCardEvent(EVENTLOG_ERROR_TYPE, operation,
                            "the new certificate could not be installed");
            restored = RestoreCardCertificate(pkcs11, *backup);
            if (restored) {
                ReportCardEvent(EVENTLOG_INFORMATION_TYPE, operation,
                                "the old certificate was written back");
            } else {
                ReportCardEvent(EVENTLOG_ERROR_TYPE, operation,
                                "the old certificate could not be written back");
            }
        }
    }
    // A certificate written back leaves the token as it was.
    const bool deleted = hasDelete && goOn;
    if (operation.installed || (deleted && !restored)) reinsertTokenAdvised = true;
    return nextStep;
}

}  // namespace

void RunCardOperations(PKCS11Base& pkcs11, std::vector<CardOperation>& operations,
                       bool& reinsertTokenAdvised, ProgressSink& progress) {
    progress.WorkStarted();
    size_t step = 0;
    for (CardOperation& operation : operations) {
        step = RunOperation(pkcs11, operation, step, reinsertTokenAdvised, progress);
    }
    progress.WorkFinished();
}
