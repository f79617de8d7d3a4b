#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ForwardingInterface.h"
#include "common/FailureReason.h"

// The person's interface while one store of a run over several stores is read: the file
// chooser answers with that store's file, messages name the store, and "There are no
// certificates!" is kept back (another store may have some), remembered instead. Everything
// else goes to the front end unchanged.
class StoreScopedInterface final : public ForwardingInterface {
  public:
    StoreScopedInterface(UserInterface& inner, std::string storeName,
                         std::optional<std::string> file = std::nullopt);

    // The store held no candidate.
    bool Empty() const { return empty_; }
    // Why the store was not read, typed for every front end: the message told last, or a
    // question that was cancelled.
    FailureReason NotReadReason() const;

    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void ShowPlainMessage(const std::string& text) override;
    // A message about the store's file names the store, not the file.
    void ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file) override;
    void ShowNoCertificates() override;
    std::optional<std::string> ChooseFileToOpen(RunFile file) override;

  protected:
    void Unanswered() override { cancelled_ = true; }

  private:
    std::string Named(const std::string& text) const;

    std::string storeName_;
    std::optional<std::string> file_;
    bool empty_ = false;
    std::string reason_;      // the last error or warning told about the store, unnamed
    bool cancelled_ = false;  // a question the store asked was not answered
};
