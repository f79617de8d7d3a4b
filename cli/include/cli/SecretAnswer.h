#pragma once

#include <optional>
#include <string>

#include "cli/Terminal.h"

// Answers one kind of secret question (a password, a PIN): from a file's first line when
// one was given, which answers the first question only, otherwise on the terminal without
// echo. Kept texts are wiped when replaced or dropped.
class SecretAnswer {
  public:
    explicit SecretAnswer(Terminal& terminal) : terminal_(terminal) {}
    ~SecretAnswer();
    SecretAnswer(const SecretAnswer&) = delete;
    SecretAnswer& operator=(const SecretAnswer&) = delete;

    // Reads the first line of `path` (its line end removed). False, with the reason in
    // `error`, when the file cannot be read.
    bool LoadFile(const std::string& path, std::string& error);

    // The answer to the next question; nothing when there is none (the file's answer was
    // used already, or the input ended).
    std::optional<std::string> Ask(const std::string& prompt);

  private:
    Terminal& terminal_;
    std::optional<std::string> fromFile_;
    bool fileGiven_ = false;
};

// Overwrites a secret's bytes.
void WipeText(std::string& text);
