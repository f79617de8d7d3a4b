#pragma once

#include <optional>
#include <string>

#include "common/SecretString.h"

// Asks for the password of the personal store's token (an NSS database protected with a
// password) in the password dialog, with the token's name; nothing when cancelled. Runs
// the dialog on the user-interface thread, also when asked from another thread.
std::optional<SecretString> AskStorePasswordInDialog(const std::string& tokenName);

// Makes the personal store ask through AskStorePasswordInDialog while the object lives.
class StorePasswordPromptScope {
  public:
    StorePasswordPromptScope();
    ~StorePasswordPromptScope();
    StorePasswordPromptScope(const StorePasswordPromptScope&) = delete;
    StorePasswordPromptScope& operator=(const StorePasswordPromptScope&) = delete;
};
