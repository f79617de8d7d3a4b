/*
 * Saves signal actions and the thread's signal mask when built and restores them when destroyed,
 * which must happen on the same thread, since the mask belongs to a thread.
 */
#include "platform/SignalStateGuard.h"

#include <pthread.h>

namespace {

bool Changeable(int signal) {
    return signal != SIGKILL && signal != SIGSTOP;
}

}  // namespace

SignalStateGuard::SignalStateGuard() {
    for (int signal = 1; signal < kSignals; ++signal) {
        if (!Changeable(signal)) continue;
        // A null new action only queries; a signal whose query fails is not restored later.
        saved_[signal] = ::sigaction(signal, nullptr, &actions_[signal]) == 0;
    }
    maskSaved_ = ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_) == 0;
}

SignalStateGuard::~SignalStateGuard() {
    for (int signal = 1; signal < kSignals; ++signal) {
        if (!saved_[signal]) continue;
        ::sigaction(signal, &actions_[signal], nullptr);
    }
    // The mask comes last, so a pending signal it unblocks meets the restored action.
    if (maskSaved_) ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
}
