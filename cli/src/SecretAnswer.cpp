#include "cli/SecretAnswer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/Format.h"
#include "common/StringTable.h"
#include "platform/InputFile.h"

void WipeText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

SecretAnswer::~SecretAnswer() {
    if (fromFile_) WipeText(*fromFile_);
    for (NamedAnswer& named : named_) WipeText(named.secret);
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
    const auto lineAt = [&content](size_t start) {
        const size_t end = std::min(content->find('\n', start), content->size());
        std::string line = content->substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::pair{std::move(line), end};
    };
    auto [first, end] = lineAt(0);
    fromFile_ = std::move(first);
    // Further lines name the answer for one file each: "FILE<TAB>SECRET".
    while (end < content->size()) {
        auto [line, next] = lineAt(end + 1);
        end = next;
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && tab > 0) {
            named_.push_back({line.substr(0, tab), line.substr(tab + 1)});
        }
        WipeText(line);
    }
    WipeText(*content);
    fileGiven_ = true;
    return true;
}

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

std::optional<std::string> SecretAnswer::AskFor(const std::string& prompt,
                                                const std::string& path) {
    if (!fileGiven_) return terminal_.ReadLine(prompt, true);
    // A wrong answer is not given again to the same file, so that the question cannot loop.
    if (NamedAnswer* named = AnswerFor(path)) {
        if (named->used) return std::nullopt;
        named->used = true;
        return named->secret;
    }
    if (std::find(firstLineUsedBy_.begin(), firstLineUsedBy_.end(), path) !=
        firstLineUsedBy_.end()) {
        return std::nullopt;
    }
    firstLineUsedBy_.push_back(path);
    return fromFile_;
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
