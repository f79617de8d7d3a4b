#include "platform/OutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
constexpr int kTemporaryAttempts = 100;

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, for the caller to see the error.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool Fail(OutputFileError& error, std::string call, int code, std::string reason = {}) {
    error.call = std::move(call);
    error.code = code;
    error.reason = reason.empty() ? std::strerror(code) : std::move(reason);
    errno = code;
    return false;
}

bool FailWithErrno(OutputFileError& error, std::string call) {
    return Fail(error, std::move(call), errno);
}

struct FolderAndName {
    std::string folder;
    std::string name;
};

FolderAndName Split(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

enum class TargetKind {
    ReplaceFile,      // a regular file or a new name: written beside and renamed over
    WriteInPlace,     // an existing device, FIFO or socket: opened without following
    WriteThroughProc  // a descriptor link under /proc: opened through the link
};

struct Target {
    TargetKind kind = TargetKind::ReplaceFile;
    std::string path;
};

bool OnProcFileSystem(const std::string& folder) {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Follows symbolic links one at a time, each only when the writer or the owner of its
// folder owns it, until a name that is not a link.
bool ResolveTarget(const std::string& path, Target& target, OutputFileError& error) {
    std::string current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT) return FailWithErrno(error, "stat");
            target = {TargetKind::ReplaceFile, current};
            return true;
        }
        if (S_ISREG(status.st_mode)) {
            target = {TargetKind::ReplaceFile, current};
            return true;
        }
        if (S_ISDIR(status.st_mode)) return Fail(error, "open", EISDIR);
        if (!S_ISLNK(status.st_mode)) {
            target = {TargetKind::WriteInPlace, current};
            return true;
        }
        const FolderAndName parts = Split(current);
        struct stat folder {};
        if (::stat(parts.folder.c_str(), &folder) != 0) return FailWithErrno(error, "stat");
        if (status.st_uid != ::geteuid() && status.st_uid != folder.st_uid) {
            return Fail(error, "open", EACCES,
                        "a symbolic link of another user; it is not followed");
        }
        if (OnProcFileSystem(parts.folder)) {
            target = {TargetKind::WriteThroughProc, current};
            return true;
        }
        std::array<char, PATH_MAX> buffer{};
        const ssize_t length = ::readlink(current.c_str(), buffer.data(), buffer.size() - 1);
        if (length < 0) return FailWithErrno(error, "readlink");
        const std::string next(buffer.data(), static_cast<size_t>(length));
        current = next.rfind('/', 0) == 0 ? next : parts.folder + "/" + next;
    }
    return Fail(error, "open", ELOOP);
}

bool WriteAll(int fd, std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// Devices and pipes take the bytes as they are; a regular file reached through /proc is
// the file the caller's shell opened, emptied first.
bool WriteInPlace(const Target& target, std::string_view bytes, const OutputFileOptions& options,
                  OutputFileError& error) {
    // Opening never waits: a FIFO without a reader fails instead of holding the run.
    int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (target.kind == TargetKind::WriteInPlace) flags |= O_NOFOLLOW;
    Descriptor file(::open(target.path.c_str(), flags));
    if (file.get() < 0) return FailWithErrno(error, "open");
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return FailWithErrno(error, "stat");
    if (S_ISDIR(status.st_mode)) return Fail(error, "open", EISDIR);
    if (options.mayReplace && !options.mayReplace(status.st_dev, status.st_ino)) {
        return Fail(error, "refused", EEXIST, "refused: one of the run's own files");
    }
    if (S_ISREG(status.st_mode)) {
        // A name that was not a regular file a moment ago: someone changed it meanwhile.
        if (target.kind == TargetKind::WriteInPlace) {
            return Fail(error, "open", EAGAIN, "the file was changed while being written");
        }
        if (::ftruncate(file.get(), 0) != 0) return FailWithErrno(error, "write");
    }
    const int current = ::fcntl(file.get(), F_GETFL);
    if (current < 0 || ::fcntl(file.get(), F_SETFL, current & ~O_NONBLOCK) != 0) {
        return FailWithErrno(error, "fcntl");
    }
    if (!WriteAll(file.get(), bytes)) return FailWithErrno(error, "write");
    if (S_ISREG(status.st_mode) && ::fsync(file.get()) != 0) return FailWithErrno(error, "fsync");
    if (!file.Close()) return FailWithErrno(error, "close");
    return true;
}

// Removes the temporary file unless it became the target.
class TemporaryName {
  public:
    TemporaryName(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() {
        if (!name_.empty()) {
            const int saved = errno;
            ::unlinkat(folder_, name_.c_str(), 0);
            errno = saved;
        }
    }
    const std::string& name() const { return name_; }
    void Keep() { name_.clear(); }

  private:
    int folder_;
    std::string name_;
};

std::string RandomSuffix() {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, 6> random{};
    size_t got = 0;
    while (got < random.size()) {
        const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    std::string suffix;
    for (unsigned char byte : random) suffix += kLetters[byte % (sizeof(kLetters) - 1)];
    return suffix;
}

// True for a temporary name of this writer, kOutputTemporaryPrefix "<pid>-XXXXXX", whose
// process no longer runs: a run killed between creating and renaming it left it behind.
bool IsLeftTemporary(const std::string& name) {
    const std::string prefix(kOutputTemporaryPrefix);
    if (name.rfind(prefix, 0) != 0) return false;
    const size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size() || name.size() != dash + 7) {
        return false;
    }
    pid_t pid = 0;
    for (size_t i = prefix.size(); i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > 99999999) return false;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes what killed writers left in the folder; a file of a writer that still runs stays.
void RemoveLeftTemporaries(int folder) {
    const int error = errno;
    const int listing = ::dup(folder);
    if (listing < 0) return;
    DIR* directory = ::fdopendir(listing);
    if (directory == nullptr) {
        ::close(listing);
        errno = error;
        return;
    }
    while (const dirent* entry = ::readdir(directory)) {
        if (IsLeftTemporary(entry->d_name)) ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(directory);
    errno = error;
}

std::optional<mode_t> ModeOf(int folder, const std::string& name) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return status.st_mode & 07777;
}

mode_t ModeFor(OutputFileMode mode, int folder, const std::string& name) {
    switch (mode) {
        case OutputFileMode::OwnerOnly:
            return 0600;
        case OutputFileMode::KeepReplaced:
            if (const std::optional<mode_t> existing = ModeOf(folder, name)) return *existing;
            break;
        case OutputFileMode::UmaskDefault:
            break;
    }
    return DefaultFileMode();
}

// Moves the written file to `name` only when nothing is there at that instant. Without
// RENAME_NOREPLACE in the file system, a hard link does the same (it never replaces), and
// the temporary name is then removed.
bool MoveToFreeName(int folder, const std::string& temporary, const std::string& name,
                    OutputFileError& error) {
    if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) return Fail(error, "refused", EEXIST, "refused: the name is taken");
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return FailWithErrno(error, "rename");
    }
    if (::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) != 0) {
        if (errno == EEXIST) return Fail(error, "refused", EEXIST, "refused: the name is taken");
        return FailWithErrno(error, "link");
    }
    ::unlinkat(folder, temporary.c_str(), 0);
    return true;
}

bool ReplaceFile(const std::string& path, std::string_view bytes, const OutputFileOptions& options,
                 OutputFileError& error) {
    const FolderAndName parts = Split(path);
    if (parts.name.empty() || parts.name == "." || parts.name == "..") {
        return Fail(error, "open", EISDIR);
    }
    Descriptor folder(::open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return FailWithErrno(error, "open");

    RemoveLeftTemporaries(folder.get());
    // The process ID tells a later run whether the writer is gone.
    const std::string temporaryPrefix =
        std::string(kOutputTemporaryPrefix) + std::to_string(::getpid()) + "-";
    int fd = -1;
    std::string temporaryName;
    for (int attempt = 0; attempt < kTemporaryAttempts && fd < 0; ++attempt) {
        temporaryName = temporaryPrefix + RandomSuffix();
        fd = ::openat(folder.get(), temporaryName.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return FailWithErrno(error, "open");
    }
    if (fd < 0) return Fail(error, "open", EEXIST);
    Descriptor file(fd);
    TemporaryName temporary(folder.get(), temporaryName);

    // The mode is set while only this process can reach the file.
    if (::fchmod(file.get(), ModeFor(options.mode, folder.get(), parts.name)) != 0) {
        return FailWithErrno(error, "chmod");
    }
    if (!WriteAll(file.get(), bytes)) return FailWithErrno(error, "write");
    if (::fsync(file.get()) != 0) return FailWithErrno(error, "fsync");
    if (!file.Close()) return FailWithErrno(error, "close");
    // The file replaced is the one the name stands for now, not when the caller started.
    struct stat replaced {};
    if (options.mayReplace &&
        ::fstatat(folder.get(), parts.name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
        !options.mayReplace(replaced.st_dev, replaced.st_ino)) {
        return Fail(error, "refused", EEXIST, "refused: one of the run's own files");
    }
    if (options.onlyIfFree) {
        if (!MoveToFreeName(folder.get(), temporary.name(), parts.name, error)) return false;
    } else if (::renameat(folder.get(), temporary.name().c_str(), folder.get(),
                          parts.name.c_str()) != 0) {
        return FailWithErrno(error, "rename");
    }
    temporary.Keep();
    ::fsync(folder.get());  // the rename is durable; a failure here loses nothing
    return true;
}

std::optional<mode_t> UmaskFromProc() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

mode_t DefaultFileMode() {
    std::optional<mode_t> mask = UmaskFromProc();
    if (!mask) {
        // Without /proc: read it by setting it, which only threads creating files meanwhile
        // could notice.
        mask = ::umask(077);
        ::umask(*mask);
    }
    return 0666 & ~*mask;
}

bool WriteOutputFile(const std::string& path, std::string_view bytes,
                     const OutputFileOptions& options, OutputFileError& error) {
    if (path.empty()) return Fail(error, "open", ENOENT);
    struct stat existing {};
    if (options.onlyIfFree && ::lstat(path.c_str(), &existing) == 0) {
        return Fail(error, "refused", EEXIST, "refused: the name is taken");
    }
    Target target;
    if (!ResolveTarget(path, target, error)) return false;
    if (target.kind != TargetKind::ReplaceFile) return WriteInPlace(target, bytes, options, error);
    return ReplaceFile(target.path, bytes, options, error);
}
