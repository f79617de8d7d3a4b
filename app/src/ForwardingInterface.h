/*
 * Declares a wrapper around another UserInterface, so that a derived class overrides only the
 * calls it wants to change and inherits plain forwarding for the others. A derived override can
 * still reach the front end by calling the base method or inner_. Calls that inner_ makes on
 * itself do not come back through the wrapper.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/UserInterface.h"

// A UserInterface that hands everything to `inner`: the base of the interfaces that change
// or watch a few calls on their way to the front end. Each question that comes back
// unanswered (cancelled) is noted through Unanswered() first.
class ForwardingInterface : public UserInterface {
  public:
    // The reference is borrowed: the wrapped interface must outlive this object.
    explicit ForwardingInterface(UserInterface& inner) : inner_(inner) {}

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
    std::optional<SecretString> AskTokenPin(const TokenIdentity& token, size_t minLength,
                                            size_t maxLength) override;
    std::optional<size_t> ChoosePersonalStore(
        const std::vector<PersonalStoreEntry>& stores) override;
    std::optional<size_t> ChooseSlot(const std::vector<std::string>& descriptions) override;
    TokenPreselection PreselectToken(const std::vector<TokenIdentity>& tokens) override;
    // Forwarded as well, so code that asks before warning about or making changes gets the answer
    // of the wrapped interface.
    bool MayChangeStores() const override { return inner_.MayChangeStores(); }
    bool RunRenewStep(ProposalModel& model, const std::function<ApplyStatus()>& apply) override;
    void RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                  const std::function<void(ProgressSink&)>& work) override;
    void ShowChanges(const ProposalModel& model, const RenewalOutcome& outcome) override;
    void ShowSkippedStores(const std::vector<SkippedStore>& stores) override;
    void ShowResult(const NewCertificateMap& newCertificates,
                    const RenewalOutcome& outcome) override;

  protected:
    // A question came back without an answer.
    virtual void Unanswered() {}
    // Works for a type that can be tested as a bool and moved, such as std::optional. The test is
    // for presence, not value, and the answer is returned unchanged whatever Unanswered() does.
    template <typename Answer>
    Answer Answered(Answer answer) {
        if (!answer) Unanswered();
        return answer;
    }

    UserInterface& inner_;
};
