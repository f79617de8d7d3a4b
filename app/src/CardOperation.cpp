#include "app/CardOperation.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "CardAuthorities.h"
#include "CardCertificateBackup.h"
#include "CardJournal.h"
#include "app/UserInterface.h"
#include "certs/DerEncoding.h"
#include "certs/Hex.h"
#include "common/Format.h"
#include "common/StopRequest.h"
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

// The task-list lines of one operation that starts at line `first`: the install line comes
// before the delete line, since the new certificate goes onto the card before the old one
// is deleted. The only place that numbers the steps: the task texts and the worker's
// progress both follow it.
struct TaskLines {
    std::optional<size_t> install;
    std::optional<size_t> remove;
    size_t next = 0;  // the first line of the next operation
};

TaskLines LinesOf(const CardOperation& operation, size_t first) {
    TaskLines lines;
    lines.next = first;
    if (operation.newCertificate != nullptr) lines.install = lines.next++;
    if (operation.oldHandle != CK_INVALID_HANDLE) lines.remove = lines.next++;
    return lines;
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
            if (operation.newCertificate != nullptr) {
                operation.authorities = model.PathCertificates(row);
            }
        }
        if (const CertificateObject* object = content->GetCertificateObject(handle)) {
            operation.label = object->label;
            operation.id = object->id;
            if (what == RowOperation::Delete || what == RowOperation::DeleteAndInstall) {
                operation.oldHandle = handle;
                operation.oldObject = object;
                operation.extraCopy = model.IsExtraCopy(row);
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

std::vector<std::string> BuildCardTaskTexts(const std::vector<CardOperation>& operations) {
    std::vector<std::string> texts;
    for (const CardOperation& operation : operations) {
        const TaskLines lines = LinesOf(operation, texts.size());
        texts.resize(lines.next);
        if (lines.install) texts[*lines.install] = TaskText(kStringInstallNew, operation.label);
        if (lines.remove) texts[*lines.remove] = TaskText(kStringDeleteOld, operation.label);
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

// Notes the first failure of an operation: the step or call, and why.
void NoteFailure(const CardOperation& operation, std::string step, FailureReason reason) {
    auto& noted = const_cast<CardOperation&>(operation);
    if (noted.failed) return;
    noted.failed = true;
    noted.failedStep = std::move(step);
    noted.reason =
        reason.empty() ? FailureReason{FailureKind::NoReasonReported, {}, {}} : std::move(reason);
}

void ReportCardEvent(int type, const CardOperation& operation, const char* what) {
    ReportEvent(type, VtrCommon::FormatText("Card certificate %s: %s",
                                            ObjectName(operation).c_str(), what));
}

// The operation's failure: an error event in English, and the reason with the token layer's
// own error as its detail.
void ReportCardFailure(const CardOperation& operation, FailureReason reason) {
    const std::string call = TakeLastPkcs11Error();
    ReportCardEvent(EVENTLOG_ERROR_TYPE, operation,
                    FailureReasonText(reason, VtrCommon::Language::English).c_str());
    if (!call.empty()) reason.detail = reason.detail.empty() ? call : call + "; " + reason.detail;
    NoteFailure(operation, "card", std::move(reason));
}

void ReportCardFailure(const CardOperation& operation, FailureKind kind) {
    ReportCardFailure(operation, FailureReason{kind, {}, {}});
}

// True when a search of the token finds no certificate object with this ID.
bool HoldsNoCertificate(PKCS11Base& pkcs11, const std::string& idHex) {
    ByteString id;
    if (!HexToBytes(idHex, id)) return false;
    const auto found = FindCertificatesWithId(pkcs11, id);
    return found && found->empty();
}

// True when a certificate object other than `handle` holds the ID: deleting `handle` leaves
// the key its certificate.
bool HoldsAnotherCertificate(PKCS11Base& pkcs11, const std::string& idHex,
                             CK_OBJECT_HANDLE handle) {
    ByteString id;
    if (!HexToBytes(idHex, id)) return false;
    const auto found = FindCertificatesWithId(pkcs11, id);
    return found && std::any_of(found->begin(), found->end(),
                                [handle](CK_OBJECT_HANDLE other) { return other != handle; });
}

// What the operations of one run share: the module, the progress, and what was learnt
// about the token on the way.
class CardWorker {
  public:
    CardWorker(PKCS11Base& pkcs11, bool& reinsertTokenAdvised, ProgressSink& progress)
        : pkcs11_(pkcs11), reinsertTokenAdvised_(reinsertTokenAdvised), progress_(progress) {}

    // Runs one operation from line `first` on; returns the line after its last.
    size_t Run(CardOperation& operation, size_t first);

  private:
    struct Lines {
        size_t install = 0;
        size_t remove = 0;
    };
    void InstallOnly(CardOperation& operation, const Lines& lines);
    void DeleteOnly(CardOperation& operation, const Lines& lines);
    // Install, confirm, then delete; false when the token refused a second certificate
    // under the ID and nothing was changed, so that the journaled order must be used.
    bool InstallBeforeDelete(CardOperation& operation, const CardCertificateBackup& backup,
                             const Lines& lines);
    void DeleteThenInstall(CardOperation& operation, const CardCertificateBackup& backup,
                           const Lines& lines);
    bool Destroy(CardOperation& operation);
    bool WriteNew(CardOperation& operation);
    // Confirms a written certificate by reading it back: through the handle the module gave
    // for it (a token that put it in the old object's place may give that one's) or, when it
    // gave none, by searching its ID for its value in an object other than `except`.
    bool ReadBack(const CardOperation& operation, CK_OBJECT_HANDLE written,
                  CK_OBJECT_HANDLE except);
    // Whether a certificate object under the ID holds this value; nothing when the token
    // could not tell.
    std::optional<bool> HoldsValueUnderId(const std::string& idHex, const ByteString& der);
    const TokenInfo* Token();

    PKCS11Base& pkcs11_;
    bool& reinsertTokenAdvised_;
    ProgressSink& progress_;
    // Set once the token showed that it keeps one certificate per ID.
    bool oneCertificatePerId_ = false;
    std::unique_ptr<TokenInfo> token_;
};

std::optional<bool> CardWorker::HoldsValueUnderId(const std::string& idHex, const ByteString& der) {
    ByteString id;
    if (!HexToBytes(idHex, id)) return std::nullopt;
    const std::optional<std::vector<CK_OBJECT_HANDLE>> found = FindCertificatesWithId(pkcs11_, id);
    if (!found) return std::nullopt;
    for (const CK_OBJECT_HANDLE handle : *found) {
        const std::optional<std::vector<ByteString>> value =
            pkcs11_.GetAttributeValues(handle, {CKA_VALUE});
        if (!value) return std::nullopt;
        if ((*value)[0] == der) return true;
    }
    return false;
}

const TokenInfo* CardWorker::Token() {
    if (!token_) token_ = pkcs11_.GetTokenInfo();
    return token_.get();
}

bool CardWorker::Destroy(CardOperation& operation) {
    const bool destroyed = pkcs11_.DestroyObject(operation.oldHandle);
    operation.oldRemoved = destroyed;
    return destroyed;
}

bool CardWorker::ReadBack(const CardOperation& operation, CK_OBJECT_HANDLE written,
                          CK_OBJECT_HANDLE except) {
    const ByteString der = CertificateDer(operation.newCertificate);
    // Reading the one object costs the token nothing like a search, which some modules
    // answer by rescanning every object they store.
    if (written != CK_INVALID_HANDLE) {
        return HoldsWrittenCertificate(pkcs11_, written, operation.id, der);
    }
    return FindCertificateWithValue(pkcs11_, operation.id, der, except).has_value();
}

// Writes the new certificate and confirms it by reading it back.
bool CardWorker::WriteNew(CardOperation& operation) {
    const CreatedObject created =
        pkcs11_.WriteCertificate(operation.id, operation.label, 0, operation.newCertificate);
    if (!created.Succeeded()) return false;
    // Whatever the read-back says, the token's certificates may have changed.
    reinsertTokenAdvised_ = true;
    if (!ReadBack(operation, created.handle, CK_INVALID_HANDLE)) {
        ReportCardFailure(operation, FailureKind::CardNotReadBack);
        return false;
    }
    operation.installed = true;
    return true;
}

void CardWorker::InstallOnly(CardOperation& operation, const Lines& lines) {
    progress_.TaskStarted(lines.install);
    // A key that seemed to lack a certificate may have one that could not be read: it
    // never gets a second one under the same ID.
    if (!HoldsNoCertificate(pkcs11_, operation.id)) {
        ReportCardFailure(operation, FailureKind::CardIdTaken);
        progress_.TaskEnded(lines.install, false);
        return;
    }
    progress_.TaskEnded(lines.install, WriteNew(operation));
}

void CardWorker::DeleteOnly(CardOperation& operation, const Lines& lines) {
    progress_.TaskStarted(lines.remove);
    bool deleted = false;
    if (operation.extraCopy &&
        !HoldsAnotherCertificate(pkcs11_, operation.id, operation.oldHandle)) {
        // The copy it duplicated is gone meanwhile: this one is the certificate now.
        ReportCardFailure(operation, FailureKind::CardLastCopy);
    } else if (operation.oldObject != nullptr &&
               BackUpCardCertificate(pkcs11_, operation.oldHandle, *operation.oldObject)) {
        deleted = Destroy(operation);
        if (deleted) reinsertTokenAdvised_ = true;
    } else {
        ReportCardFailure(operation, FailureKind::CardDeleteUnconfirmed);
    }
    progress_.TaskEnded(lines.remove, deleted);
}

bool CardWorker::InstallBeforeDelete(CardOperation& operation, const CardCertificateBackup& backup,
                                     const Lines& lines) {
    progress_.TaskStarted(lines.install);
    const CreatedObject created =
        pkcs11_.WriteCertificate(operation.id, operation.label, 0, operation.newCertificate);
    if (!created.Succeeded()) {
        if (!RefusesSecondCertificate(created.rv)) {
            // Nothing was written; the token failing is no reason to delete anything.
            ReportCardFailure(operation, FailureKind::CardNewNotTaken);
            progress_.TaskEnded(lines.install, false);
            progress_.TaskEnded(lines.remove, false);
            return true;
        }
        ReportCardEvent(EVENTLOG_WARNING_TYPE, operation,
                        "the token did not take the new certificate beside the old one; the old "
                        "one is deleted first, kept in the journal until the new one is on the "
                        "token");
        oneCertificatePerId_ = true;
        return false;
    }
    reinsertTokenAdvised_ = true;
    if (!ReadBack(operation, created.handle, operation.oldHandle)) {
        ReportCardFailure(operation, FailureKind::CardNotReadBackOldStays);
        progress_.TaskEnded(lines.install, false);
        return true;
    }
    if (!StillHoldsCertificate(pkcs11_, operation.oldHandle, backup.Value())) {
        if (HoldsValueUnderId(operation.id, backup.Value()) == false) {
            // The token replaced the old object itself: the renewal is done.
            oneCertificatePerId_ = true;
            operation.installed = true;
            operation.oldRemoved = true;
            ReportCardEvent(EVENTLOG_INFORMATION_TYPE, operation,
                            "the token replaced the old certificate with the new one");
            progress_.TaskEnded(lines.install, true);
            progress_.TaskStarted(lines.remove);
            progress_.TaskEnded(lines.remove, true);
            return true;
        }
        operation.installed = true;
        progress_.TaskEnded(lines.install, true);
        ReportCardFailure(operation, FailureKind::CardOldUnconfirmed);
        progress_.TaskEnded(lines.remove, false);
        return true;
    }
    operation.installed = true;
    progress_.TaskEnded(lines.install, true);

    // The check before every delete: the handle still names the certificate that was read.
    progress_.TaskStarted(lines.remove);
    const bool deleted = Destroy(operation);
    if (!deleted) {
        ReportCardFailure(operation, FailureKind::CardOldNotDeleted);
    }
    progress_.TaskEnded(lines.remove, deleted);
    return true;
}

void CardWorker::DeleteThenInstall(CardOperation& operation, const CardCertificateBackup& backup,
                                   const Lines& lines) {
    const TokenInfo* token = Token();
    CardJournalEntry entry{token != nullptr ? token->serialNumber : std::string(),
                           token != nullptr ? token->label : std::string(), backup};
    std::string error;
    const std::optional<std::filesystem::path> journal =
        token != nullptr ? WriteCardJournal(entry, error) : std::nullopt;
    if (!journal) {
        if (token == nullptr) error = "the token information could not be read";
        ReportCardFailure(operation, {FailureKind::CardJournalNotWritten, {}, error});
        progress_.TaskStarted(lines.remove);
        progress_.TaskEnded(lines.remove, false);
        return;
    }

    progress_.TaskStarted(lines.remove);
    const bool deleted = Destroy(operation);
    progress_.TaskEnded(lines.remove, deleted);
    if (!deleted) {
        if (!RemoveCardJournal(*journal, error)) {
            ReportCardFailure(operation, {FailureKind::CardJournalNotRemoved, {}, error});
        }
        return;
    }

    progress_.TaskStarted(lines.install);
    const bool installed = WriteNew(operation);
    progress_.TaskEnded(lines.install, installed);
    bool settled = installed;
    if (!installed) {
        ReportCardFailure(operation, FailureKind::CardNewNotInstalled);
        settled = RestoreCardCertificate(pkcs11_, backup);
        if (settled) {
            ReportCardEvent(EVENTLOG_INFORMATION_TYPE, operation,
                            "the old certificate was written back");
        } else {
            ReportCardFailure(operation,
                              {FailureKind::CardOldNotWrittenBack, journal->string(), {}});
        }
    }
    if (settled && !RemoveCardJournal(*journal, error)) {
        ReportCardFailure(operation, {FailureKind::CardJournalNotRemoved, {}, error});
    }
    // A certificate written back leaves the token as it was.
    const bool restored = !installed && settled;
    if (installed || !restored) reinsertTokenAdvised_ = true;
}

size_t CardWorker::Run(CardOperation& operation, size_t first) {
    const TaskLines layout = LinesOf(operation, first);
    const bool hasDelete = layout.remove.has_value();
    const bool hasInstall = layout.install.has_value();
    Lines lines;
    lines.install = layout.install.value_or(first);
    lines.remove = layout.remove.value_or(first);
    const size_t nextStep = layout.next;

    // Nothing is written or destroyed for an install that cannot even be attempted.
    if (hasInstall) {
        const FailureKind refusal =
            CardInstallRefusal(operation.id, operation.label, operation.newCertificate);
        if (refusal != FailureKind::None) {
            ReportCardFailure(operation, refusal);
            progress_.TaskEnded(lines.install, false);
            if (hasDelete) progress_.TaskEnded(lines.remove, false);
            return nextStep;
        }
    }
    if (!hasDelete) {
        if (hasInstall) InstallOnly(operation, lines);
        return nextStep;
    }
    if (!hasInstall) {
        DeleteOnly(operation, lines);
        return nextStep;
    }

    // Replacing: the old object must still be the certificate that was read.
    std::optional<CardCertificateBackup> backup;
    if (operation.oldObject != nullptr) {
        backup = BackUpCardCertificate(pkcs11_, operation.oldHandle, *operation.oldObject);
    }
    if (!backup) {
        ReportCardFailure(operation, FailureKind::CardReplaceUnconfirmed);
        progress_.TaskEnded(lines.remove, false);
        return nextStep;
    }
    if (!oneCertificatePerId_ && InstallBeforeDelete(operation, *backup, lines)) return nextStep;
    DeleteThenInstall(operation, *backup, lines);
    return nextStep;
}

}  // namespace

void RunCardOperations(PKCS11Base& pkcs11, std::vector<CardOperation>& operations,
                       bool& reinsertTokenAdvised, ProgressSink& progress) {
    progress.WorkStarted();
    // A failed line the worker did not explain is explained by the token layer's error.
    class FailureSink final : public ProgressSink {
      public:
        explicit FailureSink(ProgressSink& next) : next_(next) {}
        void WorkStarted() override { next_.WorkStarted(); }
        void TaskStarted(size_t index) override { next_.TaskStarted(index); }
        void TaskEnded(size_t index, bool succeeded) override {
            if (!succeeded && current != nullptr) {
                std::string error = TakeLastPkcs11Error();
                NoteFailure(*current, "card",
                            error.empty()
                                ? FailureReason{}
                                : FailureReason{FailureKind::CardTokenError, {}, std::move(error)});
            }
            next_.TaskEnded(index, succeeded);
        }
        void WorkFinished() override { next_.WorkFinished(); }
        CardOperation* current = nullptr;

      private:
        ProgressSink& next_;
    } sink(progress);
    CardWorker worker(pkcs11, reinsertTokenAdvised, sink);
    size_t step = 0;
    for (CardOperation& operation : operations) {
        // Asked to stop: the operation under way has ended; the others are not started.
        if (StopRequest::Requested()) break;
        TakeLastPkcs11Error();
        sink.current = &operation;
        step = worker.Run(operation, step);
        // Only beside a renewal that went in; the user's key and certificates are settled.
        if (operation.installed) WriteCardAuthorities(pkcs11, operation.authorities);
    }
    sink.current = nullptr;
    progress.WorkFinished();
}
