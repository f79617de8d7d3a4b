/*
 * Tries a PKCS#11 module in a helper process, so that a crash or a hang ends the helper and not
 * the caller. RunHelper starts it and collects its lines, FailureOf turns those lines and the way
 * the child ended into a message, and ProbeWith builds tokens and objects from them when there is
 * no failure. The lines consist of words, with texts and values in hex, numbers in decimal and
 * "ok" at the end. A slot line has to come before the session and object lines that name its slot.
 */
#include "pkcs11/ModuleProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "common/Format.h"
#include "common/Settings.h"

extern char** environ;

namespace {

// A probe's answer is a few lines per slot; anything larger is not an answer. A reading
// carries the token's objects too.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;
// Applies to the "read" mode only; AskHelper picks the limit.
constexpr size_t kMaxReadingBytes = 64 * 1024 * 1024;

// Two lower-case digits make one byte, so "4a6f" gives "Jo". A last digit without a partner is
// dropped, which also makes "-" an empty string.
std::string FromHex(const std::string& hex) {
    std::string out;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return 0;
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    }
    return out;
}

// Reads decimal; text without digits, such as a field absent from the line, gives 0.
unsigned long Number(const std::string& text) {
    return std::strtoul(text.c_str(), nullptr, 10);
}

// Cuts at the first NUL, then strips the spaces with which Cryptoki pads its fixed-width texts.
// Leading spaces stay.
std::string Trimmed(std::string text) {
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// What a child said and how it ended.
struct ChildRun {
    std::vector<std::string> lines;
    bool timedOut = false;
    bool tooLong = false;
    bool started = false;
    // As waitpid gives it, so it needs WIFSIGNALED and WTERMSIG to read; it means nothing unless
    // `started` is set.
    int status = 0;
};

// Runs the helper with `arguments`, reading its standard output until it ends or the time
// is up; a child that overstays is killed.
ChildRun RunHelper(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                   size_t maxAnswerBytes) {
    ChildRun run;
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of programs started elsewhere in this process: a
    // stray copy of the write end would hold back the end of the output. The copy made on
    // descriptor 3 does not inherit the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The answer comes on descriptor 3; a module's own chatter on standard output and error
    // neither mixes with it nor reaches the terminal the person reads.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored signals and the signal mask survive an exec, so both are reset: the helper reacts to
    // SIGPIPE and SIGINT by default, whatever this process has set.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const std::string program = ModuleProbeProgram();
    std::vector<char*> argv;
    // The array borrows its strings from `program` and `arguments`, which outlive the spawn call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Must be closed here, or this process would itself keep the pipe open and never see the end
    // of the output.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return run;
    }
    run.started = true;
    // One deadline for the whole run: a helper that keeps sending lines does not gain time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buffer;
    std::string pending;
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond rounds down to 0 and counts as time up. It also keeps a negative
        // timeout, which would wait for ever, away from poll.
        if (left.count() <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd fd{pipeFds[0], POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            run.timedOut = true;
            break;
        }
        const ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes means that the write end is closed, usually because the child has exited;
        // poll reports that as ready too.
        if (got <= 0) break;
        pending.append(chunk, static_cast<size_t>(got));
        // `buffer` holds the finished lines and `pending` the unfinished one, so the sum is
        // everything received so far.
        if ((buffer.size() + pending.size()) > maxAnswerBytes) {
            run.tooLong = true;
            break;
        }
        size_t newline;
        // A read may end in the middle of a line, so the rest waits in `pending` for the next one.
        // Text without a final newline never becomes a line.
        while ((newline = pending.find('\n')) != std::string::npos) {
            run.lines.push_back(pending.substr(0, newline));
            buffer += pending.substr(0, newline + 1);
            pending.erase(0, newline + 1);
        }
    }
    close(pipeFds[0]);
    // Without the kill, waitpid would wait for a child that may never end by itself.
    if (run.timedOut || run.tooLong) kill(pid, SIGKILL);
    // Collects the exit status, which also keeps the child from staying behind as a zombie; a
    // signal in between only restarts the wait.
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

// The call the child was in when it stopped: the last one announced and not done.
std::optional<std::string> OpenCall(const std::vector<std::string>& lines) {
    std::optional<std::string> open;
    // After "call C_Initialize", "done C_Initialize 0" and "call C_GetSlotList", the open call is
    // C_GetSlotList.
    for (const std::string& line : lines) {
        if (line.rfind("call ", 0) == 0) open = line.substr(5);
        if (line.rfind("done ", 0) == 0) open.reset();
    }
    return open;
}

// "ok" has to be the last line, newline included, so an answer cut short does not count as
// complete.
bool Completed(const ChildRun& run) {
    return !run.lines.empty() && run.lines.back() == "ok";
}

// Why a child did not complete, in English, or empty when it did.
std::string FailureOf(const ChildRun& run, std::chrono::milliseconds timeout, bool& notLoaded) {
    notLoaded = false;
    if (!run.started)
        return "cannot be tried: the helper " + ModuleProbeProgram() + " cannot be started";
    // The closing line decides, not the exit status: a helper that crashes after "ok" still counts
    // as having answered.
    if (Completed(run) && !run.timedOut && !run.tooLong) return {};
    const std::optional<std::string> call = OpenCall(run.lines);
    const std::string where = call ? " in " + *call : std::string();
    if (run.timedOut) {
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        // A timeout below one second would show as 0 s, so 500 ms is given in milliseconds.
        return seconds > 0
                   ? VtrCommon::FormatText("stopped answering%s after %lld s", where.c_str(),
                                           seconds)
                   : VtrCommon::FormatText("stopped answering%s after %lld ms", where.c_str(),
                                           static_cast<long long>(timeout.count()));
    }
    if (run.tooLong) return "answered with too much text" + where;
    // Comes after the two checks above because RunHelper ends those children with SIGKILL, which
    // would read as a crash here.
    if (WIFSIGNALED(run.status)) {
        const int signal = WTERMSIG(run.status);
        return VtrCommon::FormatText("crashed%s (signal %d, %s)", where.c_str(), signal,
                                     strsignal(signal));
    }
    for (const std::string& line : run.lines) {
        std::istringstream fields(line);
        std::string word, function, value;
        fields >> word >> function >> value;
        if (word == "failed" && function == "dlopen") {
            notLoaded = true;
            return "cannot be loaded: " + FromHex(value);
        }
        // The value is hex text, or "-" when there is none: "failed C_GetFunctionList -" gives
        // "C_GetFunctionList is missing".
        if (word == "failed") {
            return value == "-" || value.empty() ? function + " is missing"
                                                 : function + " failed: " + FromHex(value);
        }
        // The return value arrives in decimal and is shown in hex: "done C_Initialize 48" gives
        // "C_Initialize failed: 0x00000030". The first failure that is not excepted below is the
        // one told.
        if (word == "done" && value != "0") {
            const unsigned long rv = Number(value);
            // C_Finalize may fail without harm: everything was answered before it.
            if (function == "C_Finalize") continue;
            if (function == "C_GetSlotInfo" || function == "C_GetTokenInfo") continue;
            // A token that cannot be read is told with the token, not with the module.
            if (function == "C_OpenSession" || function == "C_FindObjectsInit" ||
                function == "C_FindObjectsFinal" || function == "C_CloseSession") {
                continue;
            }
            return VtrCommon::FormatText("%s failed: 0x%08lX", function.c_str(), rv);
        }
    }
    // Ended in a call without a signal: a crash caught by a handler in the module or a
    // sanitizer, or an exit from inside the module.
    if (call) return "crashed" + where;
    return "ended without answering";
}

}  // namespace

std::chrono::milliseconds ModuleProbeTimeout() {
    return std::chrono::seconds(Settings::ModuleTimeoutSeconds());
}

// Looks beside the running executable first, then at the build path if one was compiled in. The
// install path is returned unchecked; if nothing can be started there, RunHelper leaves `started`
// false and FailureOf names the path.
std::string ModuleProbeProgram() {
    constexpr const char* kName = "certrefresh-module-probe";
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = self.parent_path() / kName;
        if (access(beside.c_str(), X_OK) == 0) return beside.string();
    }
#ifdef CERTREFRESH_MODULE_PROBE_BUILD_PATH
    if (access(CERTREFRESH_MODULE_PROBE_BUILD_PATH, X_OK) == 0)
        return CERTREFRESH_MODULE_PROBE_BUILD_PATH;
#endif
    return CERTREFRESH_MODULE_PROBE_INSTALL_PATH;
}

namespace {

// The helper run on `path` in `mode` ("load", "probe"); the result names the module and
// says why it failed, when it did.
ModuleProbeResult AskHelper(const char* mode, const std::string& path,
                            std::chrono::milliseconds timeout, ChildRun& run) {
    ModuleProbeResult result;
    result.path = path;
    run = RunHelper({mode, path}, timeout,
                    std::string(mode) == "read" ? kMaxReadingBytes : kMaxAnswerBytes);
    result.failure = FailureOf(run, timeout, result.notLoaded);
    return result;
}

}  // namespace

// Asks for loading only, so `tokens` stays empty even on success.
ModuleProbeResult ProbeModuleLoads(const std::string& path, std::chrono::milliseconds timeout) {
    ChildRun run;
    ModuleProbeResult result = AskHelper("load", path, timeout, run);
    result.passed = result.failure.empty();
    return result;
}

namespace {

// The pointer goes into `result.tokens` and holds only until another token is added. Null for a
// slot without a slot line.
ProbedToken* TokenOf(ModuleProbeResult& result, CK_SLOT_ID slot) {
    for (ProbedToken& token : result.tokens) {
        if (token.slot == slot) return &token;
    }
    return nullptr;
}

// "object <slot> <class> <handle> <hex>...": the object joins its slot's token.
void AddObject(ModuleProbeResult& result, std::istringstream& fields) {
    std::string slot, objectClass, handle, value;
    fields >> slot >> objectClass >> handle;
    ProbedToken* token = TokenOf(result, Number(slot));
    // Without a token to join, the object is dropped.
    if (token == nullptr) return;
    ProbedObject object;
    object.objectClass = Number(objectClass);
    object.handle = Number(handle);
    // `values` and `present` grow together, one entry per field. "-" stands for a value the helper
    // did not give and is kept as empty bytes marked not present, so later values keep their
    // index.
    while (fields >> value) {
        const std::string bytes = value == "-" ? std::string() : FromHex(value);
        object.values.emplace_back(bytes.begin(), bytes.end());
        object.present.push_back(value != "-");
    }
    token->objects.push_back(std::move(object));
}

ModuleProbeResult ProbeWith(const char* mode, const std::string& path,
                            std::chrono::milliseconds timeout) {
    ChildRun run;
    ModuleProbeResult result = AskHelper(mode, path, timeout, run);
    // A failed run gives no tokens at all, even if some slot lines had arrived.
    if (!result.failure.empty()) return result;
    for (const std::string& line : run.lines) {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (word == "object") {
            AddObject(result, fields);
            continue;
        }
        if (word == "session") {
            std::string slot, rv;
            fields >> slot >> rv;
            // Keeps the number from the session line with the token, so trouble with one token
            // does not fail the module.
            if (ProbedToken* token = TokenOf(result, Number(slot))) token->session = Number(rv);
            continue;
        }
        std::string slot, flags, label, description, manufacturer, model, serial;
        fields >> slot >> flags >> label >> description >> manufacturer >> model >> serial;
        // Skips the "call", "done" and "ok" lines, which served FailureOf; the fields read from
        // them are thrown away.
        if (word != "slot") continue;
        ProbedToken token;
        token.slot = Number(slot);
        token.flags = Number(flags);
        token.label = Trimmed(FromHex(label));
        token.slotDescription = Trimmed(FromHex(description));
        token.manufacturer = Trimmed(FromHex(manufacturer));
        token.model = Trimmed(FromHex(model));
        token.serial = Trimmed(FromHex(serial));
        result.tokens.push_back(std::move(token));
    }
    result.passed = true;
    return result;
}

}  // namespace

ModuleProbeResult ProbeModule(const std::string& path, std::chrono::milliseconds timeout) {
    return ProbeWith("probe", path, timeout);
}

ModuleProbeResult ReadModuleTokens(const std::string& path, std::chrono::milliseconds timeout) {
    return ProbeWith("read", path, timeout);
}

// Compares the file name alone, so the proxy is recognised in whatever directory it lies; a link
// under another name is not followed.
bool IsP11KitProxy(const std::string& path) {
    return std::filesystem::path(path).filename() == Settings::kPkcs11ProxyModule;
}
