#include "cli/SecretAnswer.h"

#include "common/Format.h"
#include "common/StringTable.h"
#include "platform/InputFile.h"

bool SecretAnswer::LoadFile(const std::string& path, std::string& error) {
    // A regular file or a pipe from the shell; never a device, and never more than a secret
    // can need.
    std::string reason;
    const std::optional<SecretString> content =
        ReadSecretInputFile(path, InputKind::RegularFileOrPipe, kMaxSecretFileBytes, reason);
    if (!content) {
        error = VtrCommon::FormatText(VtrCommon::LoadString(665).c_str(), reason.c_str());
        return false;
    }
    SecretString line(content->view().substr(0, content->view().find('\n')));
    if (!line.empty() && line.back() == '\r') line.PopBack();
    fromFile_ = std::move(line);
    fileGiven_ = true;
    return true;
}

std::optional<SecretString> SecretAnswer::Ask(const std::string& prompt) {
    if (!fileGiven_) return terminal_.ReadSecret(prompt);
    if (fileUsed_) return std::nullopt;
    fileUsed_ = true;
    return fromFile_->Copy();
}

std::optional<SecretString> SecretAnswer::AskAgain(const std::string& prompt) {
    if (!fileGiven_) return terminal_.ReadSecret(prompt);
    return fromFile_->Copy();
}
