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
#include "pkcs11/Pkcs11Log.h"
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
    for (const size_t row : model.RowsToApply()) {
        const CK_OBJECT_HANDLE handle = model.RowKey(row).handle;
        const RowOperation what = model.Operation(row);
        CardOperation operation;
        operation.row = row;
        if (what == RowOperation::Install || what == RowOperation::DeleteAndInstall) {
            operation.newCertificate = FindRenewed(model.Renewed(), model.RowChoice(row));
        }
        if (const CertificateObject* object = content->GetCertificateObject(handle)) {
            operation.label = object->label;
            operation.id = object->id;
            if (what == RowOperation::Delete || what == RowOperation::DeleteAndInstall) {
                operation.oldHandle = handle;
                operation.oldObject = object;
            }
        } else if (const PublicKeyObject* key = content->GetPublicKeyObject(handle)) {
            operation.label = key->label;
            operation.id = key->id;
        } else {
            continue;
        }
        if (operation.oldHandle == CK_INVALID_HANDLE && operation.newCertificate == nullptr) {
            continue;
        }
        operations.push_back(std::move(operation));
    }
    return operations;
}

namespace {

// The steps in task-list order: `step(operation, install)` for each, the delete before the
// install. The only place that derives the numbering.
template <typename Operations, typename Step>
void ForEachStep(Operations& operations, Step step) {
    for (auto& operation : operations) {
        if (operation.oldHandle != CK_INVALID_HANDLE) step(operation, false);
        if (operation.newCertificate != nullptr) step(operation, true);
    }
}

}  // namespace

std::vector<std::string> BuildCardTaskTexts(const std::vector<CardOperation>& operations) {
    std::vector<std::string> texts;
    ForEachStep(operations, [&texts](const CardOperation& operation, bool install) {
        texts.push_back(TaskText(install ? kStringInstallNew : kStringDeleteOld, operation.label));
    });
    return texts;
}

void NumberCardTasks(std::vector<CardOperation>& operations) {
    size_t next = 0;
    for (CardOperation& operation : operations) {
        operation.deleteTask = operation.installTask = CardOperation::kNoTask;
    }
    ForEachStep(operations, [&next](CardOperation& operation, bool install) {
        (install ? operation.installTask : operation.deleteTask) = next++;
    });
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

// Notes the first failure of an operation: the step or call, and why.
void NoteFailure(CardOperation& operation, std::string step, std::string reason) {
    if (operation.failed) return;
    operation.failed = true;
    operation.failedStep = std::move(step);
    operation.reason = reason.empty() ? std::string("no reason was reported") : std::move(reason);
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

// Runs one operation on its task lines.
void RunOperation(PKCS11Base& pkcs11, CardOperation& operation, bool& reinsertTokenAdvised,
                  ProgressSink& progress) {
    const bool hasDelete = operation.oldHandle != CK_INVALID_HANDLE;
    const bool hasInstall = operation.newCertificate != nullptr;
    const size_t deleteStep = operation.deleteTask;
    const size_t installStep = operation.installTask;
    TakeLastPkcs11Error();

    // Nothing is destroyed for an install that cannot even be attempted.
    if (hasInstall) {
        const std::string refusal =
            CardInstallRefusal(operation.id, operation.label, operation.newCertificate);
        if (!refusal.empty()) {
            ReportCardEvent(EVENTLOG_ERROR_TYPE, operation, ("not replaced, " + refusal).c_str());
            NoteFailure(operation, "check the new certificate", refusal);
            if (hasDelete) progress.TaskEnded(deleteStep, false);
            progress.TaskEnded(installStep, false);
            return;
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
            NoteFailure(operation, "confirm the old certificate",
                        "the object could not be confirmed as the certificate that was read");
            goOn = false;
        } else {
            goOn = pkcs11.DestroyObject(operation.oldHandle);
            if (!goOn) NoteFailure(operation, "C_DestroyObject", TakeLastPkcs11Error());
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
            NoteFailure(operation, "C_FindObjects",
                        "the token may already hold a certificate under this ID");
            progress.TaskEnded(installStep, false);
            return;
        }
        operation.installed =
            pkcs11.CreateCertificate(operation.id, operation.label, 0, operation.newCertificate);
        if (!operation.installed) {
            NoteFailure(operation, "C_CreateObject", TakeLastPkcs11Error());
        }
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
}

}  // namespace

void RunCardOperations(PKCS11Base& pkcs11, std::vector<CardOperation>& operations,
                       bool& reinsertTokenAdvised, ProgressSink& progress) {
    NumberCardTasks(operations);
    progress.WorkStarted();
    for (CardOperation& operation : operations) {
        RunOperation(pkcs11, operation, reinsertTokenAdvised, progress);
    }
    progress.WorkFinished();
}
