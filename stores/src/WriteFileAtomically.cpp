#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "stores/Pkcs12Rewrite.h"

namespace {

bool WriteAll(int fd, const std::vector<unsigned char>& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

constexpr const char* kTemporaryPrefix = ".certrefresh-";

// True for a name this writer gives its temporary files, ".certrefresh-<pid>-XXXXXX", whose
// process no longer runs: a run killed between creating and renaming it left it behind.
bool IsLeftTemporary(const std::string& name) {
    const std::string prefix = kTemporaryPrefix;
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

// Removes what earlier, killed writers left in `folder`; a file of a writer that still runs
// stays.
void RemoveLeftTemporaries(const std::string& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return;
    const int error = errno;
    while (const dirent* entry = ::readdir(directory)) {
        if (IsLeftTemporary(entry->d_name)) ::unlinkat(::dirfd(directory), entry->d_name, 0);
    }
    ::closedir(directory);
    errno = error;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    RemoveLeftTemporaries(folder);
    // A short name, so that it fits wherever the target's name fits; the process ID tells
    // a later run whether the writer is gone.
    std::string temporary = folder + (slash == std::string::npos ? "/" : "") + kTemporaryPrefix +
                            std::to_string(::getpid()) + "-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // errno tells the caller why; the clean-up must not change it.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    SyncFolder(folder);
    return true;
}
