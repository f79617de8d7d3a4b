/*
 * Sets up SoftHSM2 tokens for tests and drives them with command line tools. The first constructor
 * writes a configuration, publishes it in the environment and then initializes a token; the second
 * adds a token to the configuration already in force. Object writes and listings all pass through
 * one pkcs11-tool call that logs in with the user PIN.
 */
#include "token/SoftHsmToken.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "token/Command.h"

SoftHsmToken::SoftHsmToken(std::string label, std::string userPin, std::string soPin)
    : directory_("certrefresh-softhsm"),
      label_(std::move(label)),
      userPin_(std::move(userPin)),
      soPin_(std::move(soPin)) {
    const std::filesystem::path tokens = directory_.path() / "tokens";
    // The configuration names this directory, so it is created before the tool starts.
    std::filesystem::create_directory(tokens);
    const std::string config = File("softhsm2.conf");
    // The stream is a temporary: it is closed at the end of this statement, so the file is
    // complete before softhsm2-util reads it.
    std::ofstream(config) << "directories.tokendir = " << tokens.string() << "\n"
                          << "objectstore.backend = file\n"
                          << "log.level = ERROR\n"
                          << "slots.removable = false\n";
    setenv("SOFTHSM2_CONF", config.c_str(), 1);
    RunCommandOrThrow({"softhsm2-util", "--init-token", "--free", "--label", label_, "--pin",
                       userPin_, "--so-pin", soPin_});
}

// The token is stored under the directory of `first`, so `first` must outlive this object. The
// private directory made here only serves File().
SoftHsmToken::SoftHsmToken(const SoftHsmToken& first, std::string label, std::string userPin,
                           std::string soPin)
    : directory_("certrefresh-softhsm"),
      label_(std::move(label)),
      userPin_(std::move(userPin)),
      soPin_(std::move(soPin)),
      ownsConfiguration_(false) {
    (void)first;  // its configuration is the current one
    RunCommandOrThrow({"softhsm2-util", "--init-token", "--free", "--label", label_, "--pin",
                       userPin_, "--so-pin", soPin_});
}

SoftHsmToken::~SoftHsmToken() {
    // A second token must leave the variable alone, because `first` still depends on it.
    if (ownsConfiguration_) unsetenv("SOFTHSM2_CONF");
}

std::string SoftHsmToken::Pkcs11Tool(const std::vector<std::string>& arguments) const {
    // The caller's arguments follow the module, token and login options, so they only need to name
    // the operation.
    std::vector<std::string> command = {"pkcs11-tool", "--module", kModulePath, "--token-label",
                                        label_,        "--login",  "--pin",     userPin_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunCommandOrThrow(command);
}

void SoftHsmToken::WriteObject(const std::string& file, const std::string& type,
                               const std::string& idHex, const std::string& objectLabel) const {
    std::vector<std::string> arguments = {"--write-object", file,       "--type", type,
                                          "--label",        objectLabel};
    // An empty idHex leaves the --id option out altogether.
    if (!idHex.empty()) {
        arguments.push_back("--id");
        arguments.push_back(idHex);
    }
    Pkcs11Tool(arguments);
}

std::string SoftHsmToken::ListObjects() const {
    return Pkcs11Tool({"--list-objects"});
}
