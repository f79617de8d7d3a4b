#pragma once

#include <atomic>

#include "common/StopRequest.h"

// A request to give up a piece of work, made on one thread (the person pressed Cancel) and
// seen by the thread doing the work at its next check. A stop request from outside the
// program (StopRequest.h) cancels every piece of work too.
class Cancellation {
  public:
    void Request() { requested_.store(true, std::memory_order_relaxed); }
    bool Requested() const {
        return requested_.load(std::memory_order_relaxed) || StopRequest::Requested();
    }

  private:
    std::atomic<bool> requested_{false};
};
