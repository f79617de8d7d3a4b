#include "platform/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/StopRequest.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written once before the handlers are installed, read by them afterwards.
int g_wakePipe[2] = {-1, -1};

void OnStopSignal(int signal) {
    // A second signal while stopping changes nothing: the first one is the reason.
    int none = 0;
    StopRequest::Signal().compare_exchange_strong(none, signal, std::memory_order_relaxed);
    if (g_wakePipe[1] >= 0) {
        const int savedErrno = errno;
        const char byte = 1;
        // A full pipe already wakes its reader: the byte may be dropped.
        [[maybe_unused]] const ssize_t written = ::write(g_wakePipe[1], &byte, 1);
        errno = savedErrno;
    }
}

}  // namespace

void InstallStopSignalHandlers() {
    // Non-blocking at both ends: the handler never waits, and a reader drains what is there.
    if (g_wakePipe[0] < 0 && ::pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_wakePipe[0] = g_wakePipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns with EINTR
    for (const int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

int StopSignalWakeDescriptor() {
    return g_wakePipe[0];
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
