#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/TokenName.h"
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
    // most kMaxSecretFileBytes. Each further line of the form "FILE<TAB>SECRET" names the
    // answer for that file (see AskFor); other further lines are ignored. False, with the
    // path and the reason in `error`, when the file cannot be read or is refused.
    bool LoadFile(const std::string& path, std::string& error);

    // The answer to the next question; nothing when there is none (the file's answer was
    // used already, or the input ended). A wrong answer from a file is not given again, so
    // a question that repeats until the answer is right cannot loop.
    std::optional<SecretString> Ask(const std::string& prompt);

    // The same, but a file answers every time: for a question asked once per use of the
    // same secret (a database opened again), where a wrong answer fails instead of asking.
    std::optional<SecretString> AskAgain(const std::string& prompt);

    // The answer for the file at `path` (as given or chosen): from the file's line that
    // names the same path, else one that names the same file by another path, else one
    // that names its bare file name, else the first line; each file's answer once, as Ask.
    // Typed on the terminal when no file was given.
    std::optional<SecretString> AskFor(const std::string& prompt, const std::string& path);

    // The answer for `token`: from the file's line whose name (a label or a PKCS#11 URI)
    // fits the token, else the first line; each token's answer once, as Ask. Typed on the
    // terminal when no file was given.
    std::optional<SecretString> AskForToken(const std::string& prompt, const TokenIdentity& token);

  private:
    struct NamedAnswer {
        std::string file;
        SecretString secret;
        bool used = false;
    };
    NamedAnswer* AnswerFor(const std::string& path);

    Terminal& terminal_;
    std::optional<SecretString> fromFile_;
    bool fileGiven_ = false;
    bool fileUsed_ = false;
    std::vector<NamedAnswer> named_;
    // The files that took the first line, each once.
    std::vector<std::string> firstLineUsedBy_;
};
