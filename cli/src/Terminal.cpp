#include "cli/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "common/Format.h"
#include "common/StopRequest.h"
#include "common/StringTable.h"

namespace {

constexpr unsigned kStringAnswerTooLong = 2702;

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
    g_interrupted = 1;
}

// While a question waits, Ctrl-C ends the read (the handler is installed without
// SA_RESTART, so the read returns with EINTR) instead of the process: the terminal's
// settings are then restored on the usual path and the run ends as the workflow ends it.
class InterruptCatch {
  public:
    InterruptCatch() {
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        installed_ = sigaction(SIGINT, &action, &saved_) == 0;
    }
    ~InterruptCatch() {
        if (installed_) sigaction(SIGINT, &saved_, nullptr);
    }
    InterruptCatch(const InterruptCatch&) = delete;
    InterruptCatch& operator=(const InterruptCatch&) = delete;

  private:
    struct sigaction saved_ {};
    bool installed_ = false;
};

// Switches the terminal's echo off for as long as it lives.
class EchoOff {
  public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (!active_) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        std::fputs("\n", stderr);  // the typed line end was not echoed either
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

enum class LineRead { Line, End, TooLong };

// One line of at most kMaxAnswerBytes bytes: a longer one is refused after that many bytes
// are read, so a flood on standard input costs neither time nor memory. Read with read(2)
// one byte at a time, straight into the wiping buffer: no stdio or stream buffer keeps a
// copy of a typed password or PIN, and nothing after the line end is taken from the next
// answer.
LineRead ReadBoundedLine(int fd, SecretString& line) {
    line.Clear();
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        // A signal that asks the run to stop (SIGTERM, SIGHUP, Ctrl-C) ends the question;
        // any other interruption only resumes the read.
        if (n < 0 && errno == EINTR && g_interrupted == 0 && !StopRequest::Requested()) {
            continue;
        }
        if (n <= 0) return line.empty() ? LineRead::End : LineRead::Line;
        if (c == '\n') return LineRead::Line;
        if (line.size() == kMaxAnswerBytes) return LineRead::TooLong;
        line.PushBack(c);
        c = 0;
    }
}

}  // namespace

bool ProcessTerminal::IsInteractive() const {
    return isatty(STDIN_FILENO) == 1;
}

bool ProcessTerminal::Interrupted() const {
    return g_interrupted != 0;
}

std::optional<std::string> ProcessTerminal::ReadLine(const std::string& prompt, bool hidden) {
    const std::optional<SecretString> line = Read(prompt, hidden);
    if (!line) return std::nullopt;
    return std::string(line->view());
}

std::optional<SecretString> ProcessTerminal::ReadSecret(const std::string& prompt) {
    return Read(prompt, true);
}

std::optional<SecretString> ProcessTerminal::Read(const std::string& prompt, bool hidden) {
    if (Interrupted()) return std::nullopt;
    SecretString line;
    LineRead read = LineRead::End;
    {
        // Ready for Ctrl-C before the prompt invites an answer.
        const InterruptCatch interruptCatch;
        std::optional<EchoOff> echoOff;
        if (hidden && IsInteractive()) echoOff.emplace();
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        if (!Interrupted()) read = ReadBoundedLine(STDIN_FILENO, line);
    }
    // The next output on its own line.
    if (!IsInteractive() || Interrupted()) std::fputs("\n", stderr);
    if (Interrupted()) return std::nullopt;
    if (read == LineRead::TooLong) {
        std::fprintf(stderr, "error: %s\n",
                     VtrCommon::FormatText(VtrCommon::LoadString(kStringAnswerTooLong).c_str(),
                                           kMaxAnswerBytes / 1024)
                         .c_str());
        return std::nullopt;
    }
    if (read == LineRead::End) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.PopBack();
    return line;
}
