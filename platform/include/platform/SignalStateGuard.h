#pragma once

#include <signal.h>

#include <array>

// Saves the process's signal dispositions and the calling thread's signal mask, and puts
// them back when it goes. Third-party code (a card module's C_Initialize) may ignore or
// block SIGTERM, SIGHUP or SIGINT, or install handlers of its own: the program's own
// handling of a stop request must survive it.
class SignalStateGuard {
  public:
    SignalStateGuard();
    ~SignalStateGuard();
    SignalStateGuard(const SignalStateGuard&) = delete;
    SignalStateGuard& operator=(const SignalStateGuard&) = delete;

  private:
    // The standard signals (1 to 31); SIGKILL and SIGSTOP cannot change.
    static constexpr int kSignals = 32;
    std::array<struct sigaction, kSignals> actions_{};
    std::array<bool, kSignals> saved_{};
    sigset_t mask_{};
    bool maskSaved_ = false;
};
