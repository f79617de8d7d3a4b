#pragma once

#include <string>
#include <vector>

// What the desktop application's command line asks for, decided before any window exists.
enum class DesktopCommand {
    Run,      // no argument, or the archive switch alone
    Help,     // --help
    Version,  // --version
    Refused   // anything else: the usage line on standard error, status 2
};
DesktopCommand ParseDesktopArguments(const std::vector<std::string>& arguments);

// What a refused command line prints: the first argument that is not understood, and the
// usage line.
std::string DesktopRefusalText(const std::vector<std::string>& arguments);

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
