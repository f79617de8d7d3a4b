#include "cli/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace {

// Switches the terminal's echo off for as long as it lives.
class EchoOff {
  public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (!active_) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        std::fputs("\n", stderr);  // the typed line end was not echoed either
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

bool ProcessTerminal::IsInteractive() const {
    return isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> ProcessTerminal::ReadLine(const std::string& prompt, bool hidden) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string line;
    bool read = false;
    {
        std::optional<EchoOff> echoOff;
        if (hidden && IsInteractive()) echoOff.emplace();
        read = static_cast<bool>(std::getline(std::cin, line));
    }
    if (!IsInteractive()) std::fputs("\n", stderr);  // keeps the next output on its own line
    if (!read) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}
