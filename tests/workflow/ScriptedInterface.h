#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ProposalModel.h"
#include "app/UserInterface.h"

// A UserInterface that answers from scripts and records what the workflow showed and
// asked, in order.
class ScriptedInterface : public UserInterface {
  public:
    struct Message {
        std::string text;
        std::optional<MessageIcon> icon;  // none for a plain box
        bool operator==(const Message&) const = default;
    };

    // What the renew step does.
    enum class RenewAction { Cancel, Apply };

    // Answers, used in turn; an empty queue answers "cancelled".
    std::deque<std::optional<std::string>> files;
    std::deque<std::optional<std::string>> passwords;
    std::deque<std::optional<std::string>> pins;
    std::deque<std::optional<size_t>> slots;
    std::deque<std::optional<size_t>> stores;
    RenewAction renewAction = RenewAction::Apply;
    // Runs on the proposals before the renew step ends (ticks, checks).
    std::function<void(ProposalModel&)> onProposals;

    // What happened.
    std::vector<std::string> calls;  // one word per call, e.g. "ShowMessage", "AskPin"
    std::vector<Message> messages;
    std::vector<RunFile> fileKinds;     // the files the chooser was asked for
    std::vector<RunFile> fileMessages;  // the files messages were about (also in `messages`)
    size_t noCertificates = 0;          // "There are no certificates!" (also in `messages`)
    std::vector<std::string> passwordNames;
    // Each personal-store password question: the store's name, and whether it was told that
    // the previous answer was refused. Answered from `storePasswords`.
    std::deque<std::optional<std::string>> storePasswords;
    std::vector<std::pair<std::string, bool>> storePasswordQuestions;
    std::vector<std::pair<size_t, size_t>> pinLengths;
    std::vector<std::vector<std::string>> slotLists;
    std::vector<std::vector<std::string>> storeLists;  // the names offered
    std::vector<std::string> taskTitles;
    std::vector<std::string> taskLines;
    std::vector<std::pair<size_t, bool>> taskResults;
    std::vector<ApplyStatus> applyResults;
    std::optional<RenewalOutcome> shownOutcome;  // copied from ShowResult
    size_t proposalRows = 0;

    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void ShowPlainMessage(const std::string& text) override;
    void ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file) override;
    void ShowNoCertificates() override;
    std::optional<std::string> ChooseFileToOpen(RunFile file) override;
    std::optional<SecretString> AskPfxPassword(const std::string& pfxPath) override;
    std::optional<SecretString> AskStorePassword(const std::string& storeName,
                                                 bool previousRefused) override;
    std::optional<SecretString> AskPin(size_t minLength, size_t maxLength) override;
    std::optional<size_t> ChoosePersonalStore(
        const std::vector<PersonalStoreEntry>& stores) override;
    std::optional<size_t> ChooseSlot(const std::vector<std::string>& descriptions) override;
    bool RunRenewStep(ProposalModel& model, const std::function<ApplyStatus()>& apply) override;
    void RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                  const std::function<void(ProgressSink&)>& work) override;
    void ShowResult(const NewCertificateMap& newCertificates,
                    const RenewalOutcome& outcome) override;
};

// Records the message boxes that go through the platform's handler (API error reports).
class MessageBoxCapture {
  public:
    MessageBoxCapture();
    ~MessageBoxCapture();
    MessageBoxCapture(const MessageBoxCapture&) = delete;
    MessageBoxCapture& operator=(const MessageBoxCapture&) = delete;

    std::vector<ScriptedInterface::Message> boxes;
};
