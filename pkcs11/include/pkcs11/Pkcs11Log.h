#pragma once

#include <string>

// The three reporters of the token layer. The text is formatted with the printf rules and
// written as one event (error, warning or information) to the application's event log; nothing is
// written while the event source is closed. Bytes that are not UTF-8 (module texts) are
// shown as U+FFFD. Safe from any thread.
void LogPkcs11Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogPkcs11Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogPkcs11Info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text of the last error the token layer reported on this thread (also while the event
// source is closed), so that the caller of a failed call can say why; taking it clears it.
std::string TakeLastPkcs11Error();
