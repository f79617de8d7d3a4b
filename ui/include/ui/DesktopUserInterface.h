#pragma once

#include "app/UserInterface.h"

class QWidget;

// The renewal workflow's user interface on the desktop: message boxes, the open-file
// dialog, the password, PIN and slot prompts, the renew dialog, the progress dialog with
// its worker thread and the result dialog. Dialogs open over the active modal dialog (the
// renew dialog while it applies), else over `parent` (the store choice).
class DesktopUserInterface : public UserInterface {
  public:
    explicit DesktopUserInterface(QWidget& parent) : parent_(parent) {}

    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void ShowPlainMessage(const std::string& text) override;
    std::optional<std::string> ChooseFileToOpen(RunFile file) override;
    std::optional<SecretString> AskPfxPassword(const std::string& pfxPath) override;
    // The password dialog, on the user-interface thread also when asked from a worker.
    std::optional<SecretString> AskStorePassword(const std::string& storeName,
                                                 bool previousRefused) override;
    std::optional<SecretString> AskPin(size_t minLength, size_t maxLength) override;
    std::optional<SecretString> AskTokenPin(const TokenIdentity& token, size_t minLength,
                                            size_t maxLength) override;
    std::optional<SecretString> AskPfxPasswordAgain(const std::string& pfxPath) override;
    std::optional<size_t> ChoosePersonalStore(
        const std::vector<PersonalStoreEntry>& stores) override;
    std::optional<size_t> ChooseSlot(const std::vector<std::string>& descriptions) override;
    bool RunRenewStep(ProposalModel& model, const std::function<ApplyStatus()>& apply) override;
    void RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                  const std::function<void(ProgressSink&)>& work) override;
    // A card renewal has no result window: its failed changes are told in one message,
    // each with where and why. The result window tells those of a store or a file.
    void ShowChanges(const ProposalModel& model, const RenewalOutcome& outcome) override;
    void ShowResult(const NewCertificateMap& newCertificates,
                    const RenewalOutcome& outcome) override;

  private:
    QWidget* DialogParent() const;

    QWidget& parent_;
};
