#include "StoreScopedInterface.h"

#include <utility>

#include "common/Format.h"
#include "common/StringTable.h"

namespace {

constexpr unsigned kStringTextAndStore = 444;

}  // namespace

StoreScopedInterface::StoreScopedInterface(UserInterface& inner, std::string storeName,
                                           std::optional<std::string> file)
    : inner_(inner), storeName_(std::move(storeName)), file_(std::move(file)) {}

std::string StoreScopedInterface::Named(const std::string& text) const {
    return VtrCommon::FormatText(VtrCommon::LoadString(kStringTextAndStore).c_str(),
                                 storeName_.c_str(), text.c_str());
}

template <typename Answer>
Answer StoreScopedInterface::Answered(Answer answer) {
    if (!answer) cancelled_ = true;
    return answer;
}

FailureReason StoreScopedInterface::NotReadReason() const {
    if (!reason_.empty()) return {FailureKind::StoreNotRead, {}, reason_};
    if (cancelled_) return {FailureKind::StoreQuestionCancelled, {}, {}};
    return {FailureKind::StoreNotRead, {}, {}};
}

void StoreScopedInterface::ShowMessage(const std::string& text, MessageIcon icon) {
    if (icon == MessageIcon::Error || icon == MessageIcon::Warning) reason_ = text;
    inner_.ShowMessage(Named(text), icon);
}

void StoreScopedInterface::ShowPlainMessage(const std::string& text) {
    inner_.ShowPlainMessage(Named(text));
}

void StoreScopedInterface::ShowNoCertificates() {
    empty_ = true;
}

std::optional<std::string> StoreScopedInterface::ChooseFileToOpen(RunFile file) {
    if (file_) return file_;
    return Answered(inner_.ChooseFileToOpen(file));
}

std::optional<SecretString> StoreScopedInterface::AskPfxPassword(const std::string& pfxPath) {
    return Answered(inner_.AskPfxPassword(pfxPath));
}

std::optional<SecretString> StoreScopedInterface::AskStorePassword(const std::string& storeName,
                                                                   bool previousRefused) {
    return Answered(inner_.AskStorePassword(storeName, previousRefused));
}

std::optional<SecretString> StoreScopedInterface::AskPfxPasswordAgain(const std::string& pfxPath) {
    return Answered(inner_.AskPfxPasswordAgain(pfxPath));
}

std::optional<SecretString> StoreScopedInterface::AskTokenPin(const std::string& tokenLabel,
                                                              size_t minLength, size_t maxLength) {
    return Answered(inner_.AskTokenPin(tokenLabel, minLength, maxLength));
}

std::optional<SecretString> StoreScopedInterface::AskPin(size_t minLength, size_t maxLength) {
    return Answered(inner_.AskPin(minLength, maxLength));
}

std::optional<size_t> StoreScopedInterface::ChoosePersonalStore(
    const std::vector<PersonalStoreEntry>& stores) {
    return Answered(inner_.ChoosePersonalStore(stores));
}

std::optional<size_t> StoreScopedInterface::ChooseSlot(
    const std::vector<std::string>& descriptions) {
    return Answered(inner_.ChooseSlot(descriptions));
}

TokenPreselection StoreScopedInterface::PreselectToken(const std::vector<TokenIdentity>& tokens) {
    return inner_.PreselectToken(tokens);
}

bool StoreScopedInterface::RunRenewStep(ProposalModel& model,
                                        const std::function<ApplyStatus()>& apply) {
    return inner_.RunRenewStep(model, apply);
}

void StoreScopedInterface::RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                                    const std::function<void(ProgressSink&)>& work) {
    inner_.RunTasks(title, tasks, work);
}

void StoreScopedInterface::ShowChanges(const ProposalModel& model, const RenewalOutcome& outcome) {
    inner_.ShowChanges(model, outcome);
}

void StoreScopedInterface::ShowResult(const NewCertificateMap& newCertificates,
                                      const RenewalOutcome& outcome) {
    inner_.ShowResult(newCertificates, outcome);
}

void StoreScopedInterface::ShowSkippedStores(const std::vector<SkippedStore>& stores) {
    inner_.ShowSkippedStores(stores);
}
