/*
 * Starts a child with its three standard streams on pipes, passes the input in, collects both
 * outputs and turns the wait status into a result. RunProcess sets up the pipes, the environment
 * and the spawn, then hands the parent's pipe ends to Exchange, which returns once stdout and
 * stderr have both ended. Only then is the child reaped. The closed state of a Pipe end, -1, is
 * what drives the loop in Exchange.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace TestSupport {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps these descriptors out of other programs started meanwhile; a stray copy
        // of a write end would hold back the end of file.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (read >= 0) close(read);
        // -1 marks the end as closed, so a second call, or the destructor after an explicit close,
        // does not close a descriptor number that may have been reused.
        read = -1;
    }
    void CloseWrite() {
        if (write >= 0) close(write);
        write = -1;
    }
};

// The last entry for a name wins but keeps the place of the first: A=1, B=2 with the override A=3
// gives A=3, B=2.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
    std::map<std::string, std::string> byName;
    std::vector<std::string> order;
    auto add = [&](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('='));
        if (byName.find(name) == byName.end()) order.push_back(name);
        byName[name] = entry;
    };
    for (char** e = environ; *e != nullptr; ++e) add(*e);
    for (const std::string& entry : overrides) add(entry);
    std::vector<std::string> merged;
    for (const std::string& name : order) merged.push_back(byName[name]);
    return merged;
}

// The pointers lead into the strings' own buffers, so `strings` must stay alive and unchanged
// while they are used. The closing null is the end mark that the spawn call expects for both
// lists.
std::vector<char*> PointerList(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Feeds stdin and drains stdout/stderr together, so that a chatty child never blocks.
void Exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& input, ProcessResult& result) {
    size_t written = 0;
    // With nothing to send, the child sees end of file on stdin at once.
    if (input.empty()) in.CloseWrite();
    char buffer[4096];
    while (out.read >= 0 || err.read >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        auto watch = [&](int fd, short events) {
            // Closed ends are left out, so `count` varies from 1 to 3 and a position in `fds` does
            // not tell which stream it is; the code below compares descriptors instead.
            if (fd >= 0) fds[count++] = {fd, events, 0};
        };
        watch(out.read, POLLIN);
        watch(err.read, POLLIN);
        watch(in.write, POLLOUT);
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Hang-ups and errors count as well as data: a read after a hang-up returns the
            // remaining bytes and then 0, which closes that end.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.write) {
                const ssize_t n = write(in.write, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                // When the child has closed its stdin the write fails, and the rest of the input
                // is dropped without failing the run.
                if (n < 0 || written == input.size()) in.CloseWrite();
                continue;
            }
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (fds[i].fd == out.read ? result.output : result.errors)
                    .append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (fds[i].fd == out.read ? out : err).CloseRead();
            }
        }
    }
    // A child may close both outputs and still read stdin; without this end of file the wait in
    // RunProcess could last forever.
    in.CloseWrite();
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::runtime_error("RunProcess: no program");
    Pipe in, out, err;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0, 1 and 2 do not inherit close-on-exec, so they survive into the program
    // while the original pipe ends vanish.
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    if (options.workingDirectory) {
        // Takes effect in the child before the program is started, so the test's own working
        // directory stays as it is.
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    }

    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = MergedEnvironment(options.environment);
    std::vector<char*> argumentPointers = PointerList(arguments);
    std::vector<char*> environmentPointers = PointerList(environment);

    // A child that stops reading stdin must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argumentPointers[0], &actions, nullptr,
                                     argumentPointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    // The child's ends must be closed here: while the parent holds a write end of stdout or
    // stderr, reading it never reports end of file and Exchange would not return.
    in.CloseRead();
    out.CloseWrite();
    err.CloseWrite();

    ProcessResult result;
    Exchange(in, out, err, options.input, result);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ProcessResult RunOpenssl(const std::vector<std::string>& arguments, const ProcessOptions& options) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProcess(argv, options);
}

}  // namespace TestSupport
