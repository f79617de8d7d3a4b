#include "RunMessageNote.h"

#include "common/StringTable.h"

namespace {

constexpr unsigned kStringNoCertificates = 302;

}  // namespace

void RunMessageNote::Note(const std::string& text) {
    // Events are English: a text of the table is named in English, another as shown.
    lastMessage_ = VtrCommon::EnglishText(text);
}

void RunMessageNote::ShowMessage(const std::string& text, MessageIcon icon) {
    Note(text);
    inner_.ShowMessage(text, icon);
}

void RunMessageNote::ShowPlainMessage(const std::string& text) {
    Note(text);
    inner_.ShowPlainMessage(text);
}

void RunMessageNote::ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file) {
    Note(text);
    inner_.ShowFileMessage(text, icon, file);
}

void RunMessageNote::ShowNoCertificates() {
    lastMessage_ = VtrCommon::LoadString(kStringNoCertificates, VtrCommon::Language::English);
    inner_.ShowNoCertificates();
}

// A question left unanswered stops the run after whatever was shown before it.
template <typename Answer>
Answer RunMessageNote::Answered(Answer answer) {
    if (!answer) lastMessage_.clear();
    return answer;
}

std::optional<std::string> RunMessageNote::ChooseFileToOpen(RunFile file) {
    return Answered(inner_.ChooseFileToOpen(file));
}

std::optional<SecretString> RunMessageNote::AskPfxPassword(const std::string& pfxPath) {
    return Answered(inner_.AskPfxPassword(pfxPath));
}

std::optional<SecretString> RunMessageNote::AskStorePassword(const std::string& storeName,
                                                             bool previousRefused) {
    return Answered(inner_.AskStorePassword(storeName, previousRefused));
}

std::optional<SecretString> RunMessageNote::AskPfxPasswordAgain(const std::string& pfxPath) {
    return Answered(inner_.AskPfxPasswordAgain(pfxPath));
}

std::optional<SecretString> RunMessageNote::AskTokenPin(const std::string& tokenLabel,
                                                        size_t minLength, size_t maxLength) {
    return Answered(inner_.AskTokenPin(tokenLabel, minLength, maxLength));
}

std::optional<SecretString> RunMessageNote::AskPin(size_t minLength, size_t maxLength) {
    return Answered(inner_.AskPin(minLength, maxLength));
}

std::optional<size_t> RunMessageNote::ChoosePersonalStore(
    const std::vector<PersonalStoreEntry>& stores) {
    return Answered(inner_.ChoosePersonalStore(stores));
}

std::optional<size_t> RunMessageNote::ChooseSlot(const std::vector<std::string>& descriptions) {
    return Answered(inner_.ChooseSlot(descriptions));
}

TokenPreselection RunMessageNote::PreselectToken(const std::vector<TokenIdentity>& tokens) {
    return inner_.PreselectToken(tokens);
}

bool RunMessageNote::RunRenewStep(ProposalModel& model, const std::function<ApplyStatus()>& apply) {
    return inner_.RunRenewStep(model, apply);
}

void RunMessageNote::RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                              const std::function<void(ProgressSink&)>& work) {
    inner_.RunTasks(title, tasks, work);
}

void RunMessageNote::ShowChanges(const ProposalModel& model, const RenewalOutcome& outcome) {
    inner_.ShowChanges(model, outcome);
}

void RunMessageNote::ShowResult(const NewCertificateMap& newCertificates,
                                const RenewalOutcome& outcome) {
    inner_.ShowResult(newCertificates, outcome);
}

void RunMessageNote::ShowSkippedStores(const std::vector<SkippedStore>& stores) {
    inner_.ShowSkippedStores(stores);
}
