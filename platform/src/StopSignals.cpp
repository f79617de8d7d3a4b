#include "platform/StopSignals.h"

#include <signal.h>

#include <cstdio>

#include "common/StopRequest.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnStopSignal(int signal) {
    // A second signal while stopping changes nothing: the first one is the reason.
    int none = 0;
    StopRequest::Signal().compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

}  // namespace

void InstallStopSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns with EINTR
    for (const int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

void EndByStopSignal() {
    const int signal = StopRequest::Received();
    if (signal == 0) return;
    std::fflush(nullptr);  // the default action flushes nothing
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
}
