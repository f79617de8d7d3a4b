#pragma once

#include <QString>

#include <string>

#include "platform/MessageBox.h"

class QWidget;

// The application title, string 182: the caption of every message box.
QString ApplicationTitle();

// A modal message box with the application title as caption, the text as plain text, the
// icon of the given kind and an OK button. Its parent is the active modal dialog or the
// active window. May be called from any thread; other threads wait until it is closed.
void ShowQtMessageBox(const std::string& text, MessageIcon icon);

// The same without an icon (the PIN length checks and "There are no certificates!").
void ShowPlainMessageBox(const std::string& text);

// Routes ShowMessageBox (and with it ReportApiError's message box) to ShowQtMessageBox.
void InstallMessageBoxHandler();
