/*
 * Lets one holder at a time have the lock for a key, through an exclusive flock on a file named by
 * a hash of that key. Acquire picks the folder, opens or creates the file, checks it and then
 * polls until it has the lock, the time is up or a stop is requested. The locked descriptor moves
 * into the StoreLock handed back. Two processes exclude each other only when they arrive at the
 * same folder and the same key text.
 */
#include "platform/StoreLock.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/StopRequest.h"
#include "platform/OwnStateFolder.h"

namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

// The runtime folder when the session has one of the user's (systemd makes it 0700).
std::string RuntimeLockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty result, here or below, sends Folder and Acquire to OwnStateFolder instead; a
    // relative path counts as unset.
    if (runtime == nullptr || runtime[0] != '/') return {};
    struct stat status {};
    if (::stat(runtime, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    return std::string(runtime) + "/certrefresh";
}

// Hashing gives a name of fixed length, "lock-" and 40 hex digits, whatever slashes or length the
// key has. A byte 0xAF adds "a" (0xAF >> 4 is 10), then "f" (0xAF & 15 is 15).
std::string LockName(const std::string& key) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    static const char* const kHex = "0123456789abcdef";
    std::string name = "lock-";
    for (const unsigned char byte : digest) {
        name.push_back(kHex[byte >> 4]);
        name.push_back(kHex[byte & 15]);
    }
    return name;
}

}  // namespace

std::string StoreLock::Folder() {
    const std::string runtime = RuntimeLockFolder();
    return runtime.empty() ? OwnStateFolder::Path() : runtime;
}

StoreLock::Result StoreLock::Acquire(const std::string& key, std::chrono::milliseconds wait,
                                     const std::function<void()>& waiting,
                                     std::optional<StoreLock>& lock, std::string& problem) {
    // The caller's optional stays empty on every result but Held.
    lock.reset();
    const std::string runtime = RuntimeLockFolder();
    LocalStateProblem folderProblem;
    const std::optional<OwnStateFolder> folder =
        runtime.empty() ? OwnStateFolder::Open(true, folderProblem)
                        : OwnStateFolder::OpenFolder(runtime, true, folderProblem);
    if (!folder) {
        problem = Folder() + ": " + folderProblem.EventText();
        return Result::Unavailable;
    }
    const std::string name = LockName(key);
    // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
    // hanging on a FIFO, which the S_ISREG check then turns away.
    InputFileDescriptor file(::openat(folder->fd(), name.c_str(),
                                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                      S_IRUSR | S_IWUSR));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) {
        problem = Folder() + "/" + name + ": " + std::strerror(errno);
        return Result::Unavailable;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        problem = Folder() + "/" + name + ": not a file of the user's own";
        return Result::Unavailable;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool told = false;
    // The lock is tried before the clock is read, so a wait of 0 still gets one attempt. Sleeps
    // are not shortened to fit: a wait of 250 ms tries at about 0, 100, 200 and 300 ms, then
    // returns Busy.
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            problem = Folder() + "/" + name + ": " + std::strerror(errno);
            return Result::Unavailable;
        }
        // A stop request ends the wait as a busy store: nothing was changed.
        if (std::chrono::steady_clock::now() >= deadline || StopRequest::Requested()) {
            return Result::Busy;
        }
        if (!told && waiting) waiting();
        told = true;
        std::this_thread::sleep_for(kPollInterval);
    }
    lock.emplace(StoreLock(std::move(file)));
    return Result::Held;
}
