#include "stores/NssDatabaseInUse.h"

#include <fcntl.h>
#include <secerr.h>
#include <unistd.h>

namespace {

// SQLite's lock bytes in a rollback-journal database: a writer holds the reserved byte (a
// write transaction under way) and takes the pending byte and the shared range to commit.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kLockBytes = 2 + 510;

bool WriteLocked(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kPendingByte;
    probe.l_len = 2;  // the pending and reserved bytes: readers never keep them
    bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    if (!locked) {
        // An exclusive lock over the shared range (the commit itself).
        probe = {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = kPendingByte + 2;
        probe.l_len = kLockBytes - 2;
        locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    }
    // Only called when this process holds no NSS context of the database: closing a
    // descriptor drops every POSIX lock the process holds on the file.
    ::close(fd);
    return locked;
}

}  // namespace

bool NssDatabaseWriteLocked(const std::string& folder) {
    const std::string path = folder.rfind("sql:", 0) == 0 ? folder.substr(4) : folder;
    return WriteLocked(path + "/cert9.db") || WriteLocked(path + "/key4.db");
}

bool IsBadDatabaseError(long error) {
    return error == SEC_ERROR_BAD_DATABASE;
}
