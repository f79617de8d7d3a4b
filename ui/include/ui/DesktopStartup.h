#pragma once

#include <string>
#include <vector>

// What the desktop application's command line asks for, decided before any window exists.
// Qt's own options (-platform, -style, -session, ...) are taken by QApplication afterwards;
// whatever else is left runs the renewal, from the ZIP file only for the archive switch alone.
enum class DesktopCommand {
    Run,      // anything but --help or --version alone
    Help,     // --help
    Version,  // --version
};

DesktopCommand ParseDesktopArguments(const std::vector<std::string>& arguments);

// The warning event for a command line (after Qt's options) that is neither empty nor the
// archive switch; empty when there is nothing to warn about.
std::string IgnoredArgumentsEvent(const std::string& commandLineTail);

// Exit status when the command line is refused or no display can be opened.
constexpr int kDesktopUsageExit = 2;

// While it lives, a failure of Qt to open its platform (no display) ends the process with one
// line on standard error and status 2, instead of Qt's abort; Qt's own messages on the way
// are held back. Meant to surround the construction of the QApplication.
class DisplayFailureGuard {
  public:
    DisplayFailureGuard();
    ~DisplayFailureGuard();
    DisplayFailureGuard(const DisplayFailureGuard&) = delete;
    DisplayFailureGuard& operator=(const DisplayFailureGuard&) = delete;
};
