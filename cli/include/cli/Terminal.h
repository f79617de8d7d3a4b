#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/SecretString.h"

// The longest answer line taken from standard input (like a password or PIN file); a
// longer one is refused with a message, as the end of the input.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// Where the command line asks its questions: prompts go to standard error, answers come
// from standard input, one line each.
class Terminal {
  public:
    virtual ~Terminal() = default;
    // Whether standard input is a terminal a person types at.
    virtual bool IsInteractive() const = 0;
    // Shows the prompt and reads one line (without its line end); nothing at the end of
    // the input. With `hidden`, a terminal does not echo what is typed.
    virtual std::optional<std::string> ReadLine(const std::string& prompt, bool hidden) = 0;
    // A hidden line that holds a secret (a password, a PIN).
    virtual std::optional<SecretString> ReadSecret(const std::string& prompt) {
        std::optional<std::string> line = ReadLine(prompt, true);
        return TakeSecret(line);
    }
    // Ctrl-C was pressed at a question: that read and every later one give nothing.
    virtual bool Interrupted() const { return false; }
};

// The process's own standard input and standard error.
// Ctrl-C while a question waits ends that read; the terminal's settings are restored.
class ProcessTerminal final : public Terminal {
  public:
    bool IsInteractive() const override;
    std::optional<std::string> ReadLine(const std::string& prompt, bool hidden) override;
    std::optional<SecretString> ReadSecret(const std::string& prompt) override;
    bool Interrupted() const override;

  private:
    // What the two reads share; the line is read into a SecretString so that a secret
    // never sits in a buffer that is given back unwiped.
    std::optional<SecretString> Read(const std::string& prompt, bool hidden);
};
