#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/InputFile.h"

// One renewal per store at a time. Two runs changing one token, database or file at once
// each read it before the other's changes and then both apply theirs: two copies of one
// new certificate under an ID, or a run that reports a failure for what the other did.
// A renewal holds the store's lock from reading the store to the end of its changes: an
// flock on a file named by the store (its key: the token's serial number and label, the
// database folder, the PFX file's path), in $XDG_RUNTIME_DIR/certrefresh/ or, without a
// runtime folder, the user's own state folder. Both folders and the lock file must be the
// user's own; the lock goes with the process, however it ends.
class StoreLock {
  public:
    enum class Result {
        Held,        // the lock is this run's
        Busy,        // another run held it for the whole wait
        Unavailable  // no folder of the user's own could hold it (`problem` says why)
    };

    // Takes the lock of `key`, waiting up to `wait`; `waiting` is called once, when the
    // lock is busy at first.
    static Result Acquire(const std::string& key, std::chrono::milliseconds wait,
                          const std::function<void()>& waiting, std::optional<StoreLock>& lock,
                          std::string& problem);

    // The folder that holds the locks; empty when none can.
    static std::string Folder();

  private:
    explicit StoreLock(InputFileDescriptor file) : file_(std::move(file)) {}

    InputFileDescriptor file_;
};

// How long a renewal waits for another one of the same store.
inline constexpr std::chrono::seconds kStoreLockWait{30};
