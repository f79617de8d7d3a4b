/*
 * Starts a helper program with a pipe as its input and files for its output, waits until it is
 * ready, and stops it when the object is destroyed. Readiness is signalled by a file the helper
 * creates, so that file must not exist beforehand or the wait ends at once. The write end of the
 * pipe stays open for the object's life, because closing it is the request to stop.
 */
#include "support/BackgroundProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace TestSupport {

namespace {

// A missing file gives empty text, so building an error message does not fail on it.
std::string Text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

SpawnedProcess SpawnWithInputPipe(std::vector<std::string> arguments,
                                  const std::filesystem::path& outputFile,
                                  const std::filesystem::path& errorFile, const std::string& what) {
    int fds[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and never see its end. The dup2 copy on standard input does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // The pointers refer to the by-value arguments, which live until the function returns. The
    // null pointer added after them ends the list.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    SpawnedProcess process;
    const int spawned =
        posix_spawnp(&process.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closed whether or not the start worked; the parent only needs the write end.
    close(fds[0]);
    if (spawned != 0) {
        close(fds[1]);
        // posix_spawnp returns the error number, so errno is not consulted.
        throw std::runtime_error("cannot start " + what + ": " + std::strerror(spawned));
    }
    process.stdinPipe = fds[1];
    return process;
}

BackgroundProcess::BackgroundProcess(std::vector<std::string> arguments,
                                     const std::filesystem::path& folder,
                                     const std::filesystem::path& readyFile,
                                     std::chrono::seconds wait) {
    const std::filesystem::path errorFile = folder / "process.err";
    const SpawnedProcess process =
        SpawnWithInputPipe(arguments, folder / "process.out", errorFile, arguments.front());
    pid_ = process.pid;
    stdinPipe_ = process.stdinPipe;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!std::filesystem::exists(readyFile)) {
        int status = 0;
        // With WNOHANG the result is 0 while the helper runs and its pid once it has ended. This
        // reports an early exit at once, with the helper's error output, without using up the
        // whole wait.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(arguments.front() + " stopped: " + Text(errorFile));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(arguments.front() + " did not get ready: " + Text(errorFile));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

BackgroundProcess::~BackgroundProcess() {
    if (stdinPipe_ >= 0) close(stdinPipe_);
    if (pid_ > 0) {
        // End of input asks the helper to stop; SIGTERM only when it does not.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        // Ends when the helper has been reaped or waitpid fails; 0 means it is still running.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGTERM);
                // Collects the exit status so that no zombie remains, and repeats when a signal
                // interrupts the wait.
                while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace TestSupport
