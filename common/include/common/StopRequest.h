#pragma once

#include <atomic>

// A request from outside to stop the run (SIGINT, SIGTERM or SIGHUP in the headless front
// end): the step under way ends cleanly, then the run stops as if the person had cancelled.
// Set from a signal handler, so it is one lock-free atomic.
namespace StopRequest {

inline std::atomic<int>& Signal() {
    static std::atomic<int> signal{0};
    return signal;
}

// The signal that asked to stop; 0 when none did.
inline int Received() {
    return Signal().load(std::memory_order_relaxed);
}
inline bool Requested() {
    return Received() != 0;
}

}  // namespace StopRequest
