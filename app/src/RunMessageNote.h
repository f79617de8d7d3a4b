#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/UserInterface.h"

// The person's interface while a run opens its store, passed through unchanged, noting the
// last message told: when the store does not open, the run's end event names that message
// (in English where the string table knows it) rather than guessing at a cancelled question.
class RunMessageNote final : public UserInterface {
  public:
    explicit RunMessageNote(UserInterface& inner) : inner_(inner) {}

    // The last message shown, in English when it is one of the string table's texts; empty
    // when none was (a cancelled question stops without one).
    const std::string& LastMessage() const { return lastMessage_; }

    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void ShowPlainMessage(const std::string& text) override;
    void ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file) override;
    void ShowNoCertificates() override;
    std::optional<std::string> ChooseFileToOpen(RunFile file) override;
    std::optional<SecretString> AskPfxPassword(const std::string& pfxPath) override;
    std::optional<SecretString> AskPfxPasswordAgain(const std::string& pfxPath) override;
    std::optional<SecretString> AskStorePassword(const std::string& storeName,
                                                 bool previousRefused) override;
    std::optional<SecretString> AskPin(size_t minLength, size_t maxLength) override;
    std::optional<SecretString> AskTokenPin(const std::string& tokenLabel, size_t minLength,
                                            size_t maxLength) override;
    std::optional<size_t> ChoosePersonalStore(
        const std::vector<PersonalStoreEntry>& stores) override;
    std::optional<size_t> ChooseSlot(const std::vector<std::string>& descriptions) override;
    TokenPreselection PreselectToken(const std::vector<TokenIdentity>& tokens) override;
    bool MayChangeStores() const override { return inner_.MayChangeStores(); }
    bool RunRenewStep(ProposalModel& model, const std::function<ApplyStatus()>& apply) override;
    void RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                  const std::function<void(ProgressSink&)>& work) override;
    void ShowChanges(const ProposalModel& model, const RenewalOutcome& outcome) override;
    void ShowResult(const NewCertificateMap& newCertificates,
                    const RenewalOutcome& outcome) override;
    void ShowSkippedStores(const std::vector<SkippedStore>& stores) override;

  private:
    void Note(const std::string& text);
    template <typename Answer>
    Answer Answered(Answer answer);

    UserInterface& inner_;
    std::string lastMessage_;
};
