#include "cli/SecretAnswer.h"

#include <openssl/crypto.h>

#include "common/Format.h"
#include "common/StringTable.h"
#include "platform/InputFile.h"

void WipeText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

SecretAnswer::~SecretAnswer() {
    if (fromFile_) WipeText(*fromFile_);
}

bool SecretAnswer::LoadFile(const std::string& path, std::string& error) {
    // A regular file or a pipe from the shell; never a device, and never more than a secret
    // can need.
    std::string reason;
    std::optional<std::string> content =
        ReadInputFile(path, InputKind::RegularFileOrPipe, kMaxSecretFileBytes, reason);
    if (!content) {
        error = VtrCommon::FormatText(VtrCommon::LoadString(665).c_str(), reason.c_str());
        return false;
    }
    std::string line = content->substr(0, content->find('\n'));
    WipeText(*content);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fromFile_ = std::move(line);
    fileGiven_ = true;
    return true;
}

std::optional<std::string> SecretAnswer::Ask(const std::string& prompt) {
    if (!fileGiven_) return terminal_.ReadLine(prompt, true);
    if (fileUsed_) return std::nullopt;
    fileUsed_ = true;
    return fromFile_;
}

std::optional<std::string> SecretAnswer::AskAgain(const std::string& prompt) {
    if (!fileGiven_) return terminal_.ReadLine(prompt, true);
    return fromFile_;
}
