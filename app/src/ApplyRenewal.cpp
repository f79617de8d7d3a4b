#include "app/ApplyRenewal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include <mutex>
#include <string>
#include <vector>

#include "app/CardOperation.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "pkcs11/TokenContent.h"
#include "platform/EventLog.h"
#include "platform/SystemError.h"
#include "stores/NssPersonalStore.h"
#include "stores/Pkcs12Rewrite.h"
#include "stores/ReplaceCertificates.h"

namespace {

constexpr unsigned kStringNothingToDo = 102;
constexpr unsigned kStringRenewCertificates = 297;
constexpr const char* kNoReason = "no reason was reported";

// A failed call's event ("<call> error: <number>") with the system's description of the
// number, so that the reason says more than a code.
std::string WithErrorText(std::string_view text) {
    constexpr std::string_view kMarker = " error: ";
    const size_t at = text.rfind(kMarker);
    if (at == std::string_view::npos) return std::string(text);
    const std::string number(text.substr(at + kMarker.size()));
    char* end = nullptr;
    const long code = std::strtol(number.c_str(), &end, 10);
    if (number.empty() || end == nullptr || *end != '\0') return std::string(text);
    std::string description = GetSystemErrorText(code);
    description = description.substr(0, description.find('\n'));
    if (description.empty()) return std::string(text);
    return std::string(text) + " (" + description + ")";
}

// The error events reported while it lives: the reasons of a failed change. Events may come
// from the card's worker thread.
class ErrorCollector {
  public:
    ErrorCollector() {
        SetEventObserver([this](int type, std::string_view text) {
            if (type != EVENTLOG_ERROR_TYPE) return;
            std::lock_guard lock(mutex_);
            if (!errors_.empty()) errors_ += "; ";
            errors_ += WithErrorText(text);
        });
    }
    ~ErrorCollector() { SetEventObserver(nullptr); }
    ErrorCollector(const ErrorCollector&) = delete;
    ErrorCollector& operator=(const ErrorCollector&) = delete;

    // The errors since the last call.
    std::string Take() {
        std::lock_guard lock(mutex_);
        std::string taken;
        taken.swap(errors_);
        return taken;
    }

  private:
    std::mutex mutex_;
    std::string errors_;
};

std::string ReasonOr(std::string reason) {
    return reason.empty() ? kNoReason : reason;
}

// Passes the worker's progress on and keeps, per task line, whether it succeeded and the
// errors reported while it ran.
class RecordingSink final : public ProgressSink {
  public:
    RecordingSink(ProgressSink& next, ErrorCollector& errors, size_t taskCount)
        : next_(next), errors_(errors), succeeded_(taskCount, false), reasons_(taskCount) {}

    void WorkStarted() override { next_.WorkStarted(); }
    void TaskStarted(size_t index) override {
        errors_.Take();
        next_.TaskStarted(index);
    }
    void TaskEnded(size_t index, bool succeeded) override {
        if (index < succeeded_.size()) {
            succeeded_[index] = succeeded;
            if (!succeeded) reasons_[index] = errors_.Take();
        }
        next_.TaskEnded(index, succeeded);
    }
    void WorkFinished() override { next_.WorkFinished(); }

    bool Succeeded(size_t index) const { return index < succeeded_.size() && succeeded_[index]; }
    const std::string& Reason(size_t index) const { return reasons_.at(index); }

  private:
    ProgressSink& next_;
    ErrorCollector& errors_;
    std::vector<bool> succeeded_;
    std::vector<std::string> reasons_;
};

// The rows of the card operations, in the order BuildCardOperations makes them.
std::vector<size_t> CardOperationRows(const ProposalModel& model) {
    std::vector<size_t> rows;
    const TokenContent* content = model.Source().tokenContent;
    if (content == nullptr) return rows;
    for (const auto& [handle, choice] : model.TickedCardChoices()) {
        if (const CertificateObject* object = content->GetCertificateObject(handle)) {
            if (choice == object->GetFingerprint()) continue;
        } else if (content->GetPublicKeyObject(handle) == nullptr || choice.empty()) {
            continue;
        }
        rows.push_back(model.FindRow(handle));
    }
    return rows;
}

// One change per operation: it succeeded when every step of it ran and succeeded.
void RecordCardChanges(const ProposalModel& model, const std::vector<CardOperation>& operations,
                       const RecordingSink& sink, RenewalOutcome& outcome) {
    const std::vector<size_t> rows = CardOperationRows(model);
    size_t task = 0;
    for (size_t i = 0; i < operations.size(); ++i) {
        AppliedChange change;
        change.row = i < rows.size() ? rows[i] : model.RowCount();
        change.place = ChangePlace::Token;
        change.where = model.Source().tokenLabel;
        change.succeeded = true;
        const size_t steps = (operations[i].oldHandle != CK_INVALID_HANDLE ? 1 : 0) +
                             (operations[i].newCertificate != nullptr ? 1 : 0);
        for (size_t step = 0; step < steps; ++step, ++task) {
            if (sink.Succeeded(task)) continue;
            if (change.succeeded) change.reason = ReasonOr(sink.Reason(task));
            change.succeeded = false;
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
    ErrorCollector errors;
    std::optional<RecordingSink> recorded;
    ui.RunTasks(VtrCommon::LoadString(kStringRenewCertificates), tasks,
                [&pkcs11, &operations, &reinsertTokenAdvised, &recorded, &errors,
                 count = tasks.size()](ProgressSink& progress) {
                    RecordingSink& sink = recorded.emplace(progress, errors, count);
                    RunCardOperations(pkcs11, operations, reinsertTokenAdvised, sink);
                });
    if (recorded) RecordCardChanges(model, operations, *recorded, outcome);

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
    for (size_t row = 0; row < model.RowCount(); ++row) {
        X509* certificate = model.RowKey(row).certificate;
        if (!model.IsChecked(row) || certificate == nullptr) continue;
        const std::string& fingerprint = model.OwnFingerprint(row);
        const std::string& choice = model.RowChoice(row);
        if (choice.empty() || choice == fingerprint) continue;
        outcome.processedCertificates.insert(certificate);
        chosen[fingerprint] = choice;
        rowOf[fingerprint] = row;
    }
    if (chosen.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNothingToDo), MessageIcon::Information);
        return ApplyStatus::NothingToDo;
    }

    ErrorCollector errors;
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
        AppliedChange change;
        change.row = rowOf[oldFingerprint];
        change.succeeded = written;
        change.place = ChangePlace::NewFile;
        change.where = written ? outcome.newPfxPath : source.pfxPath;
        if (!written) change.reason = ReasonOr(errors.Take());
        outcome.changes.push_back(std::move(change));
    } else {
        if (beforeStoreChange) beforeStoreChange();
        bool cancelled = false;
        outcome.renewedFingerprints =
            ReplaceCertificatesInStore(chosen, renewed, openStore, &cancelled);
        if (cancelled) {
            outcome = RenewalOutcome{};
            return ApplyStatus::Cancelled;
        }
        const std::string reasons = errors.Take();
        for (const auto& [oldFingerprint, row] : rowOf) {
            AppliedChange change;
            change.row = row;
            const auto found = outcome.renewedFingerprints.find(oldFingerprint);
            change.succeeded = found != outcome.renewedFingerprints.end() && !found->second.empty();
            change.place = ChangePlace::PersonalStore;
            change.where =
                source.storeLocation.empty() ? DefaultNssDatabase() : source.storeLocation;
            if (!change.succeeded) change.reason = ReasonOr(reasons);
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
