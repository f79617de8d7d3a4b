#pragma once

#include <optional>
#include <string>

#include "common/SecretString.h"

// Asks for the password of a personal store (an NSS database protected with a password) in
// the password dialog, with the store's name; after a refused answer the dialog says so
// ("Incorrect password!") above the question. Nothing when cancelled. Runs the dialog on
// the user-interface thread, also when asked from another thread.
std::optional<SecretString> AskStorePasswordInDialog(const std::string& storeName,
                                                     bool previousRefused = false);
