#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/UserInterface.h"
#include "common/FailureReason.h"

// The person's interface while one store of a run over several stores is read: the file
// chooser answers with that store's file, messages name the store, and "There are no
// certificates!" is kept back (another store may have some), remembered instead. Everything
// else goes to the front end unchanged.
class StoreScopedInterface final : public UserInterface {
  public:
    StoreScopedInterface(UserInterface& inner, std::string storeName,
                         std::optional<std::string> file = std::nullopt);

    // The store held no candidate.
    bool Empty() const { return empty_; }
    // The last error or warning told about the store (without the store's name); empty
    // when none was.
    const std::string& Reason() const { return reason_; }
    // Why the store was not read, typed for every front end: the message told last, or a
    // question that was cancelled.
    FailureReason NotReadReason() const;

    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void ShowPlainMessage(const std::string& text) override;
    // A message about the store's file keeps the default: the store's name, not the file's.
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
    std::string Named(const std::string& text) const;
    template <typename Answer>
    Answer Answered(Answer answer);

    UserInterface& inner_;
    std::string storeName_;
    std::optional<std::string> file_;
    bool empty_ = false;
    std::string reason_;
    bool cancelled_ = false;  // a question the store asked was not answered
};
