#pragma once

#include <optional>
#include <string>

#include "platform/InputFile.h"

// The program's folder under the user's state home ($XDG_STATE_HOME/certrefresh, by default
// ~/.local/state/certrefresh), used only when it is the user's own: owned by the effective
// user, a folder and not a link, writable by nobody else. XDG_STATE_HOME may point anywhere,
// a shared place included, so what the folder holds is believed only after these checks,
// made on the open descriptors, never on names that may change in between.

// Why a local file or folder is not used.
enum class LocalStateRefusal {
    None,
    NoStateHome,       // neither XDG_STATE_HOME nor HOME is set
    Unreachable,       // it cannot be opened or created (`code` is errno)
    Link,              // a symbolic link stands at the name
    NotFolder,         // the folder is a file or something else
    NotRegularFile,    // an entry is a FIFO, a device, a folder, ...
    OtherOwner,        // it belongs to another user
    WritableByOthers,  // group or others may write to it
    TooBig,            // an entry larger than its kind ever is
};

struct LocalStateProblem {
    LocalStateRefusal refusal = LocalStateRefusal::None;
    int code = 0;  // errno for Unreachable

    explicit operator bool() const { return refusal != LocalStateRefusal::None; }
    // The reason in English, for events: "it belongs to another user (uid 1001)".
    std::string EventText() const;
};

class OwnStateFolder {
  public:
    // The folder's path; empty when there is no state home.
    static std::string Path();

    // Opens the folder; with `create`, makes it (0700, and its parents) when missing. A
    // folder of the user's that others could read is narrowed to 0700; one that others
    // could write to is refused.
    static std::optional<OwnStateFolder> Open(bool create, LocalStateProblem& problem);
    // The same checks on another folder of the user's (the runtime folder's own); with
    // `create`, only the folder itself is made when missing.
    static std::optional<OwnStateFolder> OpenFolder(const std::string& path, bool create,
                                                    LocalStateProblem& problem);

    const std::string& path() const { return path_; }
    int fd() const { return folder_.get(); }
    // A path to `name` through the open folder (/proc/self/fd/N/name): writers that take a
    // path still reach this folder even if its name is swapped meanwhile.
    std::string PathThroughFolder(const std::string& name) const;

    // Reads the entry `name`: opened without following a link and without waiting
    // (O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC), then checked on the descriptor: a regular file of
    // the user's, writable by nobody else, at most `maxBytes`. Nothing with `absent` set
    // when there is no such entry; nothing with `problem` when it is refused.
    std::optional<std::string> ReadEntry(const std::string& name, std::size_t maxBytes,
                                         bool& absent, LocalStateProblem& problem) const;

  private:
    OwnStateFolder(std::string path, InputFileDescriptor folder)
        : path_(std::move(path)), folder_(std::move(folder)) {}

    std::string path_;
    InputFileDescriptor folder_;
};
