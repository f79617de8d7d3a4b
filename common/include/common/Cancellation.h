#pragma once

#include <atomic>

// A request to give up a piece of work, made on one thread (the person pressed Cancel) and
// seen by the thread doing the work at its next check.
class Cancellation {
  public:
    void Request() { requested_.store(true, std::memory_order_relaxed); }
    bool Requested() const { return requested_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> requested_{false};
};
