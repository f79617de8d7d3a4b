/*
 * Opens the user's private state folder and reads small files from it, refusing what another user
 * owns or may write to. Open finds the path and hands it to OpenFolder, which checks the folder
 * through its descriptor and keeps that descriptor in the returned object. ReadEntry then opens
 * names relative to it, so a later rename of the folder does not redirect the reads. Refusals come
 * back as a LocalStateProblem, which EventText turns into words.
 */
#include "platform/OwnStateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/Settings.h"

namespace {

LocalStateProblem Refused(LocalStateRefusal refusal, int code = 0) {
    return LocalStateProblem{refusal, code};
}

// The owner and write permissions every piece of local state must have.
LocalStateProblem CheckOwnership(const struct stat& status) {
    if (status.st_uid != ::geteuid()) return Refused(LocalStateRefusal::OtherOwner);
    // Only write bits count here: mode 0644 passes, while 0664 and 0646 are refused.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Refused(LocalStateRefusal::WritableByOthers);
    }
    return {};
}

}  // namespace

std::string LocalStateProblem::EventText() const {
    switch (refusal) {
        case LocalStateRefusal::None:
            return {};
        case LocalStateRefusal::NoStateHome:
            return "neither XDG_STATE_HOME nor HOME is set";
        case LocalStateRefusal::Unreachable:
            // The one refusal whose text depends on code, which holds the errno of the failed
            // call.
            return std::strerror(code);
        case LocalStateRefusal::Link:
            return "it is a symbolic link";
        case LocalStateRefusal::NotFolder:
            return "it is not a folder";
        case LocalStateRefusal::NotRegularFile:
            return "it is not a regular file";
        case LocalStateRefusal::OtherOwner:
            return "it belongs to another user";
        case LocalStateRefusal::WritableByOthers:
            return "other users may write to it";
        case LocalStateRefusal::TooBig:
            return "it is too big";
    }
    return {};
}

std::string OwnStateFolder::Path() {
    const std::string state = Settings::StateHome();
    return state.empty() ? std::string() : state + "/certrefresh";
}

std::optional<OwnStateFolder> OwnStateFolder::Open(bool create, LocalStateProblem& problem) {
    problem = {};
    const std::string path = Path();
    if (path.empty()) {
        problem = Refused(LocalStateRefusal::NoStateHome);
        return std::nullopt;
    }
    if (create) {
        // A failure here is not lost: without the parent folder, the mkdir in OpenFolder fails and
        // reports the reason.
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    }
    return OpenFolder(path, create, problem);
}

std::optional<OwnStateFolder> OwnStateFolder::OpenFolder(const std::string& path, bool create,
                                                         LocalStateProblem& problem) {
    problem = {};
    if (create) {
        // EEXIST says only that the name is taken, perhaps by a link or a file; the open and the
        // checks below decide whether it will do.
        if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            problem = Refused(LocalStateRefusal::Unreachable, errno);
            return std::nullopt;
        }
    }
    // O_NOFOLLOW refuses a link only as the last part of the path; links in the folders above it
    // are still followed.
    InputFileDescriptor folder(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!folder) {
        // Kept in a local because the lstat below may overwrite errno.
        const int code = errno;
        if (code == ELOOP) {
            problem = Refused(LocalStateRefusal::Link);
        } else if (code == ENOTDIR) {
            struct stat status {};
            // O_NOFOLLOW|O_DIRECTORY on a link to a folder says ENOTDIR on some kernels.
            problem = Refused(::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)
                                  ? LocalStateRefusal::Link
                                  : LocalStateRefusal::NotFolder);
        } else {
            problem = Refused(LocalStateRefusal::Unreachable, code);
        }
        return std::nullopt;
    }
    // The checks ask the open descriptor, not the path, so they judge the very folder that is
    // returned even if the name is changed meanwhile.
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) {
        problem = Refused(LocalStateRefusal::Unreachable, errno);
        return std::nullopt;
    }
    if (!S_ISDIR(status.st_mode)) {
        problem = Refused(LocalStateRefusal::NotFolder);
        return std::nullopt;
    }
    problem = CheckOwnership(status);
    if (problem) return std::nullopt;
    // Only the user reads what the folder holds.
    if ((status.st_mode & 077) != 0) ::fchmod(folder.get(), S_IRWXU);
    return OwnStateFolder(path, std::move(folder));
}

std::string OwnStateFolder::PathThroughFolder(const std::string& name) const {
    // The path leads to the open folder even after a rename, but only within this process and only
    // while this object keeps the descriptor open.
    return "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + name;
}

std::optional<std::string> OwnStateFolder::ReadEntry(const std::string& name, std::size_t maxBytes,
                                                     bool& absent,
                                                     LocalStateProblem& problem) const {
    // An empty result has two meanings: with absent set, the entry does not exist and problem
    // stays clear; otherwise problem holds the refusal.
    absent = false;
    problem = {};
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular file check
    // below then refuses it.
    InputFileDescriptor file(
        ::openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) {
            absent = true;
        } else {
            problem = Refused(
                errno == ELOOP ? LocalStateRefusal::Link : LocalStateRefusal::Unreachable, errno);
        }
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        problem = Refused(LocalStateRefusal::Unreachable, errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        problem = Refused(LocalStateRefusal::NotRegularFile);
        return std::nullopt;
    }
    problem = CheckOwnership(status);
    if (problem) return std::nullopt;
    // Refuses an oversized file before the buffer is allocated; the cast is reached only for sizes
    // that are not negative.
    if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > maxBytes) {
        problem = Refused(LocalStateRefusal::TooBig);
        return std::nullopt;
    }
    std::string text;
    // One byte over the limit tells a full file from one too big: with maxBytes 100, a count of
    // 100 passes and 101 is refused.
    text.resize(maxBytes + 1);
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = Refused(LocalStateRefusal::Unreachable, errno);
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // It grew after fstat: still bounded.
    if (filled > maxBytes) {
        problem = Refused(LocalStateRefusal::TooBig);
        return std::nullopt;
    }
    text.resize(filled);
    return text;
}
