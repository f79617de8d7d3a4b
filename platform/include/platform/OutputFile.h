#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

// Every file the programs write (the result report, a renewed PKCS#12 file, the check's
// output) goes through WriteOutputFile, so that all of them are written the same safe way:
//
// - A regular file (or a name that does not exist yet) is replaced atomically: the bytes go
//   into a temporary file in the target's folder, which gets its mode while it is still
//   open (fchmod), is synced and then renamed over the target. The folder is opened once
//   and everything after that is relative to it; nothing is done by path after the rename,
//   so another user who swaps a link in cannot redirect a change onto another file.
// - A target that exists and is not a regular file (a character device such as
//   /dev/stdout or /dev/null, a FIFO) is written in place and never replaced. So is a file
//   reached through a descriptor link under /proc (/dev/stdout when standard output is a
//   file): the file the shell opened is written, not replaced.
// - A symbolic link is followed only when it belongs to the writer or to the owner of the
//   folder that holds it (as the kernel's protected-symlinks rule does in shared folders):
//   a link planted by another user never redirects the write.
//
// Temporary files are named kOutputTemporaryPrefix, the writer's process ID, a dash and six
// random letters and digits, and are removed on every failure path. One that a killed
// writer left (its process no longer runs) is removed by the next write into that folder.

inline constexpr std::string_view kOutputTemporaryPrefix = ".certrefresh-";

// The permissions the written file gets when it replaces or creates a regular file.
enum class OutputFileMode {
    OwnerOnly,     // 0600: secrets (PKCS#12 files)
    UmaskDefault,  // 0666 less the umask: readable by others as the user allows
    KeepReplaced,  // the replaced file's permissions; UmaskDefault for a new file
};

struct OutputFileOptions {
    OutputFileMode mode = OutputFileMode::UmaskDefault;
    // When set, asked about the file that is about to be replaced or written in place (its
    // device and inode at that moment); false refuses the write: nothing changes and the
    // error's call is "refused". Callers that must not overwrite one of their own files
    // check here, since the path may name another file than it did when they started.
    std::function<bool(dev_t device, ino_t inode)> mayReplace = nullptr;
    // The file may only appear under a free name: anything there (a file, a link, a FIFO),
    // even one that appears in the last instant, refuses the write ("refused"). The new
    // file is moved in with renameat2(RENAME_NOREPLACE), or linked in (linkat) where the
    // file system lacks it, so the check and the move are one step.
    bool onlyIfFree = false;
};

// Why a write failed: the system call and its errno for ReportApiError-style reports, and
// a readable reason ("Permission denied", or the writer's own refusal).
struct OutputFileError {
    std::string call;  // "open", "write", "rename", ...
    int code = 0;      // errno
    std::string reason;

    // "<path>: <reason>"
    std::string Text(const std::string& path) const { return path + ": " + reason; }
};

// Writes `bytes` to `path` as described above. On failure returns false, fills `error`,
// leaves errno at error.code, and an existing regular file stays exactly as it was.
bool WriteOutputFile(const std::string& path, std::string_view bytes,
                     const OutputFileOptions& options, OutputFileError& error);

// The permissions a new file gets from the process's umask (0666 less the umask), read
// without changing the umask.
mode_t DefaultFileMode();
