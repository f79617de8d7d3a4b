/*
 * Answers password and PIN questions from a secret file once LoadFile has succeeded, and from the
 * terminal until then. The file's first line is the general answer; later lines hold answers for
 * one file or token each. AskFor and AskForToken prefer a named answer and record what they gave,
 * so a rejected secret is not offered again to the same file or token.
 */
#include "cli/SecretAnswer.h"

#include <algorithm>
#include <filesystem>
#include <utility>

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
    const std::string_view text = content->view();
    const auto lineAt = [text](size_t start) {
        // A last line without a line feed runs to the end of the text, as min replaces npos with
        // the size. For "abc\r\n" the line is "abc" and end is 4.
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::pair{line, end};
    };
    auto [first, end] = lineAt(0);
    fromFile_ = SecretString(first);
    // Further lines name the answer for one file each: "FILE<TAB>SECRET".
    while (end < text.size()) {
        auto [line, next] = lineAt(end + 1);
        end = next;
        const size_t tab = line.find('\t');
        // Only the first tab separates, so a secret may contain tabs itself. Lines with no tab, or
        // with nothing before it, are skipped.
        if (tab != std::string_view::npos && tab > 0) {
            named_.push_back(
                {std::string(line.substr(0, tab)), SecretString(line.substr(tab + 1))});
        }
    }
    fileGiven_ = true;
    return true;
}

// Tries the exact path, then the same file under another name, then the bare file name. Each pass
// covers all entries, so an exact match late in the list beats a looser one before it. The pointer
// refers into named_ and is invalid once that grows.
SecretAnswer::NamedAnswer* SecretAnswer::AnswerFor(const std::string& path) {
    namespace fs = std::filesystem;
    for (NamedAnswer& named : named_) {
        if (named.file == path) return &named;
    }
    for (NamedAnswer& named : named_) {
        std::error_code error;
        if (fs::equivalent(named.file, path, error) && !error) return &named;
    }
    const std::string bareName = fs::path(path).filename().string();
    for (NamedAnswer& named : named_) {
        if (named.file.find('/') == std::string::npos && named.file == bareName) return &named;
    }
    return nullptr;
}

std::optional<SecretString> SecretAnswer::AskFor(const std::string& prompt,
                                                 const std::string& path) {
    if (!fileGiven_) return terminal_.ReadSecret(prompt);
    // A wrong answer is not given again to the same file, so that the question cannot loop.
    if (NamedAnswer* named = AnswerFor(path)) {
        // A used named answer ends the matter; the first line is not tried in its place.
        if (named->used) return std::nullopt;
        named->used = true;
        return named->secret.Copy();
    }
    if (std::find(firstLineUsedBy_.begin(), firstLineUsedBy_.end(), path) !=
        firstLineUsedBy_.end()) {
        return std::nullopt;
    }
    firstLineUsedBy_.push_back(path);
    return fromFile_->Copy();
}

std::optional<SecretString> SecretAnswer::AskForToken(const std::string& prompt,
                                                      const TokenIdentity& token) {
    if (!fileGiven_) return terminal_.ReadSecret(prompt);
    for (NamedAnswer& named : named_) {
        std::string error;
        // An entry that does not parse as a token name is simply passed over, so file and token
        // entries can share one list.
        const std::optional<TokenName> name = TokenName::Parse(named.file, error);
        if (!name || !name->Matches(token)) continue;
        // A wrong PIN is not given again: the token counts every try.
        if (named.used) return std::nullopt;
        named.used = true;
        return named.secret.Copy();
    }
    // Tokens are recorded by URI in the same list that AskFor fills with paths.
    const std::string uri = TokenUri(token);
    if (std::find(firstLineUsedBy_.begin(), firstLineUsedBy_.end(), uri) !=
        firstLineUsedBy_.end()) {
        return std::nullopt;
    }
    firstLineUsedBy_.push_back(uri);
    return fromFile_->Copy();
}

std::optional<SecretString> SecretAnswer::Ask(const std::string& prompt) {
    if (!fileGiven_) return terminal_.ReadSecret(prompt);
    if (fileUsed_) return std::nullopt;
    fileUsed_ = true;
    return fromFile_->Copy();
}

// Neither checks nor sets fileUsed_, so it repeats the first line on every call; a caller must not
// loop on it until the answer is accepted.
std::optional<SecretString> SecretAnswer::AskAgain(const std::string& prompt) {
    if (!fileGiven_) return terminal_.ReadSecret(prompt);
    return fromFile_->Copy();
}
