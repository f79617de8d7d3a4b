#pragma once

#include <string>

#include "ForwardingInterface.h"

// The person's interface while a run opens its store, passed through unchanged, noting the
// last message told: when the store does not open, the run's end event names that message
// (in English where the string table knows it) rather than guessing at a cancelled question.
class RunMessageNote final : public ForwardingInterface {
  public:
    explicit RunMessageNote(UserInterface& inner) : ForwardingInterface(inner) {}

    // The last message shown, in English when it is one of the string table's texts; empty
    // when none was, or when a question went unanswered after it (that stopped the run).
    const std::string& LastMessage() const { return lastMessage_; }

    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void ShowPlainMessage(const std::string& text) override;
    void ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file) override;
    void ShowNoCertificates() override;

  protected:
    void Unanswered() override { lastMessage_.clear(); }

  private:
    void Note(const std::string& text);

    std::string lastMessage_;
};
