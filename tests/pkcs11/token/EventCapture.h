#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

struct CapturedEvent {
    std::string type;  // "error", "warning" or "information"
    std::string text;
    bool operator==(const CapturedEvent&) const = default;
};

// Opens the application's event source writing to a private file, and reads the events
// back. The event source is closed again when the object goes.
class EventCapture {
  public:
    EventCapture();
    ~EventCapture();
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;

    std::vector<CapturedEvent> Events() const;
    std::vector<std::string> Errors() const;  // texts of the error events
    // Forgets what was written so far.
    void Clear();

  private:
    TestSupport::TempDir directory_;
    std::string file_;
    size_t skip_ = 0;
};
