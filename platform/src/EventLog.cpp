/*
 * Sends events to the system log and, when the settings name a file, appends a copy to it. Events
 * reach either one only between OpenEventSource and CloseEventSource; outside that span
 * ReportEvent still calls the observer and remembers the last problem. One mutex guards the
 * source, the observer and that last problem.
 */
#include "platform/EventLog.h"

#include "common/DisplayText.h"
#include "common/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

struct EventSource {
    std::string ident;  // syslog keeps a pointer to it
    std::unique_ptr<FILE, FileCloser> file;
};

std::mutex g_mutex;
std::unique_ptr<EventSource> g_source;
EventObserver g_observer;
std::string g_lastProblem;

const char* TypeWord(int type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            return "error";
        case EVENTLOG_WARNING_TYPE:
            return "warning";
        default:
            return "information";
    }
}

int SyslogPriority(int type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            return LOG_ERR;
        case EVENTLOG_WARNING_TYPE:
            return LOG_WARNING;
        default:
            return LOG_INFO;
    }
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// The copy of the events goes only to a regular file (created when missing). Opening never
// waits, so a FIFO without a reader cannot hold the run; anything else is refused with one
// line on standard error and the events still reach the system log.
std::unique_ptr<FILE, FileCloser> OpenEventLogFile(const std::string& path) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    std::string problem;
    struct stat status {};
    if (fd < 0) {
        problem = std::strerror(errno);
    } else if (::fstat(fd, &status) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        problem = "not a regular file";
    } else if (FILE* file = ::fdopen(fd, "a")) {
        return std::unique_ptr<FILE, FileCloser>(file);
    } else {
        problem = std::strerror(errno);
    }
    // Reached only on failure: once fdopen has succeeded, the FILE owns the descriptor and the
    // function has returned.
    if (fd >= 0) ::close(fd);
    std::fprintf(stderr, "%s: CERTREFRESH_EVENT_LOG %s: %s; events go to the system log only\n",
                 GetExecutableBaseName().c_str(), VtrCommon::EscapeControlCharacters(path).c_str(),
                 problem.c_str());
    return nullptr;
}

}  // namespace

bool OpenEventSource(const std::string& sourceName) {
    std::lock_guard lock(g_mutex);
    // Must come before the old source is replaced, since the system log still points into its
    // ident.
    if (g_source) closelog();
    g_source = std::make_unique<EventSource>();
    g_source->ident = sourceName;
    // Passes the stored copy, because the pointer has to stay valid for later syslog calls, after
    // sourceName may be gone.
    openlog(g_source->ident.c_str(), LOG_PID, LOG_USER);
    if (const std::string path = Settings::EventLogFile(); !path.empty()) {
        g_source->file = OpenEventLogFile(path);
    }
    return true;
}

void CloseEventSource() {
    std::lock_guard lock(g_mutex);
    if (!g_source) return;
    closelog();
    g_source.reset();
}

bool IsEventSourceOpen() {
    std::lock_guard lock(g_mutex);
    return g_source != nullptr;
}

void SetEventObserver(EventObserver observer) {
    std::lock_guard lock(g_mutex);
    g_observer = std::move(observer);
}

void ReportEvent(int type, std::string_view text) {
    std::lock_guard lock(g_mutex);
    // Runs with the mutex held, and std::mutex cannot be locked twice by one thread: an observer
    // must not call ReportEvent or another function here that takes the lock. It gets the text
    // unescaped.
    if (g_observer) g_observer(type, text);
    if (type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_WARNING_TYPE) g_lastProblem = text;
    if (!g_source) return;
    // Texts carry names from certificates, tokens and servers: one event stays one line and
    // never drives the terminal that shows the log.
    const std::string line = VtrCommon::EscapeControlCharacters(text);
    // The text goes in as an argument, never as the format, so a percent sign in it is printed as
    // it is.
    syslog(SyslogPriority(type), "%s", line.c_str());
    if (g_source->file) {
        std::fprintf(g_source->file.get(), "%s %s %s\n", UtcNow().c_str(), TypeWord(type),
                     line.c_str());
        // Hands each line to the system at once, so it is not lost in the buffer if the process
        // ends abruptly.
        std::fflush(g_source->file.get());
    }
}

std::string LastProblemEvent() {
    std::lock_guard lock(g_mutex);
    return g_lastProblem;
}

void ForgetLastProblem() {
    std::lock_guard lock(g_mutex);
    g_lastProblem.clear();
}

std::string GetExecutableBaseName() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "certrefresh";
    // The stem drops the folder and the last extension: /opt/tool-1.2 gives tool-1.
    return exe.stem().string();
}
