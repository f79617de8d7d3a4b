#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/EventLog.h"

// Opens the event source with its events going to a file of the test's own, and reads them
// back as (type word, text) pairs.
struct LoggedEvent {
    std::string type;  // "error", "warning" or "information"
    std::string text;
    bool operator==(const LoggedEvent&) const = default;
};

inline void PrintTo(const LoggedEvent& event, std::ostream* out) {
    *out << event.type << " \"" << event.text << '"';
}

inline LoggedEvent Error(std::string text) {
    return {"error", std::move(text)};
}
inline LoggedEvent Warning(std::string text) {
    return {"warning", std::move(text)};
}

class EventCapture {
  public:
    explicit EventCapture(std::filesystem::path file) : file_(std::move(file)) {
        setenv("CERTREFRESH_EVENT_LOG", file_.c_str(), 1);
        OpenEventSource("certrefresh-test");
    }
    ~EventCapture() {
        CloseEventSource();
        unsetenv("CERTREFRESH_EVENT_LOG");
    }
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;

    // Each line is "<time> <type> <text>".
    std::vector<LoggedEvent> Events() const {
        std::vector<LoggedEvent> events;
        std::ifstream in(file_);
        for (std::string line; std::getline(in, line);) {
            const size_t typeStart = line.find(' ') + 1;
            const size_t textStart = line.find(' ', typeStart) + 1;
            events.push_back(
                {line.substr(typeStart, textStart - typeStart - 1), line.substr(textStart)});
        }
        return events;
    }

  private:
    std::filesystem::path file_;
};
