/*
 * Redirects the event log to a private file for the lifetime of an object and parses that file
 * again on each query. Nothing is cached: the only reading state is a count of leading lines to
 * pass over.
 */
#include "token/EventCapture.h"

#include <stdlib.h>

#include <fstream>

#include "platform/EventLog.h"

EventCapture::EventCapture()
    : directory_("certrefresh-events"), file_((directory_ / "events.log").string()) {
    // Set before the source is opened, so that the opening already sees the private path.
    setenv("CERTREFRESH_EVENT_LOG", file_.c_str(), 1);
    OpenEventSource("certrefresh-test");
}

EventCapture::~EventCapture() {
    CloseEventSource();
    unsetenv("CERTREFRESH_EVENT_LOG");
}

std::vector<CapturedEvent> EventCapture::Events() const {
    std::vector<CapturedEvent> events;
    std::ifstream in(file_);
    size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
        if (index < skip_) continue;
        // "<time> <type> <text>"
        const size_t first = line.find(' ');
        // For "T error disk full" the type is "error" and the text is "disk full".
        const size_t second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        events.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return events;
}

std::vector<std::string> EventCapture::Errors() const {
    std::vector<std::string> texts;
    for (const CapturedEvent& event : Events()) {
        if (event.type == "error") texts.push_back(event.text);
    }
    return texts;
}

void EventCapture::Clear() {
    // Events() already leaves out the skipped lines, so its size is added: 3 skipped and 2 new
    // events give 5.
    skip_ += Events().size();
}
