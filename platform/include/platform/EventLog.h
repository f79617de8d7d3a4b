#pragma once

#include <functional>
#include <string>
#include <string_view>

// The application's event log. On Linux events go to syslog (facility user) under the
// source name, and, when CERTREFRESH_EVENT_LOG names a file, are also appended there one
// per line: "<UTC ISO 8601 time> <error|warning|information> <text>". Control characters
// and bidirectional overrides in the text are written as visible escapes ("\n", "\x1b",
// "\u202e") in both.

enum EventType : int {
    EVENTLOG_ERROR_TYPE = 1,
    EVENTLOG_WARNING_TYPE = 2,
    EVENTLOG_INFORMATION_TYPE = 4,
};

// Opens the event source; returns false (and logs nothing later) when it cannot.
bool OpenEventSource(const std::string& sourceName);
void CloseEventSource();
bool IsEventSourceOpen();

// Writes one event; does nothing when the source is not open. Safe from any thread.
void ReportEvent(int type, std::string_view text);

// Hands every event to `observer` as well, whether or not the source is open, until it is
// replaced or cleared (nullptr). It runs on the reporting thread under the event log's lock:
// it must be short and must not report events itself.
using EventObserver = std::function<void(int type, std::string_view text)>;
void SetEventObserver(EventObserver observer);

// The text of the latest error or warning event since the last call to ForgetLastProblem()
// (empty when there was none): a run that stops early names it as the reason.
std::string LastProblemEvent();
void ForgetLastProblem();

// The running executable's file name without directory and extension.
std::string GetExecutableBaseName();

// Keeps the event source open for a scope (start-up to shut-down).
class EventSourceGuard {
  public:
    explicit EventSourceGuard(const std::string& sourceName) { OpenEventSource(sourceName); }
    ~EventSourceGuard() { CloseEventSource(); }
    EventSourceGuard(const EventSourceGuard&) = delete;
    EventSourceGuard& operator=(const EventSourceGuard&) = delete;
};
