#pragma once

#include <optional>
#include <string>

#include "cli/Terminal.h"
#include "common/SecretString.h"

// Answers secret questions (a password, a PIN): from a file's first line when one was
// given, otherwise on the terminal without echo.
inline constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

class SecretAnswer {
  public:
    explicit SecretAnswer(Terminal& terminal) : terminal_(terminal) {}
    SecretAnswer(const SecretAnswer&) = delete;
    SecretAnswer& operator=(const SecretAnswer&) = delete;

    // Reads the first line of `path` (its line end removed): a regular file or a pipe of at
    // most kMaxSecretFileBytes. False, with the path and the reason in `error`, when the
    // file cannot be read or is refused.
    bool LoadFile(const std::string& path, std::string& error);

    // The answer to the next question; nothing when there is none (the file's answer was
    // used already, or the input ended). A wrong answer from a file is not given again, so
    // a question that repeats until the answer is right cannot loop.
    std::optional<SecretString> Ask(const std::string& prompt);

    // The same, but a file answers every time: for a question asked once per use of the
    // same secret (a database opened again), where a wrong answer fails instead of asking.
    std::optional<SecretString> AskAgain(const std::string& prompt);

    // The file's answer may be given once more: for the same question about another thing
    // (the next of several PKCS#12 files).
    void Rewind() { fileUsed_ = false; }

  private:
    Terminal& terminal_;
    std::optional<SecretString> fromFile_;
    bool fileGiven_ = false;
    bool fileUsed_ = false;
};
