#include "cli/SecretAnswer.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fstream>

void WipeText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

SecretAnswer::~SecretAnswer() {
    if (fromFile_) WipeText(*fromFile_);
}

bool SecretAnswer::LoadFile(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::getline(file, line);
    if (file.bad()) {
        error = "cannot read " + path;
        WipeText(line);
        return false;
    }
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
