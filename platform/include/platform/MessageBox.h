#pragma once

#include <functional>
#include <string>

// The icon kinds of a message box with an OK button.
enum class MessageIcon { Error, Warning, Information, Question };

// Shows a message to the user and waits until it is closed. The front end installs
// the real implementation; without one the text goes to standard error.
using MessageBoxHandler = std::function<void(const std::string& text, MessageIcon icon)>;

void SetMessageBoxHandler(MessageBoxHandler handler);
void ShowMessageBox(const std::string& text, MessageIcon icon);
const char* MessageIconWord(MessageIcon icon);
