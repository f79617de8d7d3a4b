#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/SecretString.h"

// Files named from outside (a PFX file, a ZIP archive, a password or PIN file) are opened
// here. Opening never waits: a FIFO without a writer or a device cannot hold the run. Only
// regular files are taken, unless a pipe is explicitly allowed (a secret handed over by
// the shell, `--password-file <(...)`). Every refusal says why in `error`:
// "<path>: <reason>".

enum class InputKind {
    RegularFile,       // regular files only
    RegularFileOrPipe  // also a pipe or FIFO, read up to its end
};

// An open descriptor, closed when it goes.
class InputFileDescriptor {
  public:
    InputFileDescriptor() = default;
    explicit InputFileDescriptor(int fd) : fd_(fd) {}
    InputFileDescriptor(InputFileDescriptor&& other) noexcept : fd_(other.release()) {}
    InputFileDescriptor& operator=(InputFileDescriptor&& other) noexcept;
    InputFileDescriptor(const InputFileDescriptor&) = delete;
    InputFileDescriptor& operator=(const InputFileDescriptor&) = delete;
    ~InputFileDescriptor();

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Opens `path` for reading (blocking reads from then on); an empty descriptor on refusal.
InputFileDescriptor OpenInputFile(const std::string& path, InputKind kind, std::string& error);

struct InputFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using InputFilePtr = std::unique_ptr<std::FILE, InputFileCloser>;

// The same as a binary stdio stream.
InputFilePtr OpenInputStream(const std::string& path, InputKind kind, std::string& error);

// The whole content, refused when it holds more than `maxBytes` bytes or when it has not
// ended within `maxWait` (a pipe whose writer neither writes nor closes it).
inline constexpr std::chrono::seconds kMaxInputWait{30};
std::optional<std::string> ReadInputFile(const std::string& path, InputKind kind,
                                         std::size_t maxBytes, std::string& error,
                                         std::chrono::milliseconds maxWait = kMaxInputWait);
// The same for a file that holds a secret (a password or PIN file): nothing of it is left
// behind in memory given back.
std::optional<SecretString> ReadSecretInputFile(const std::string& path, InputKind kind,
                                                std::size_t maxBytes, std::string& error,
                                                std::chrono::milliseconds maxWait = kMaxInputWait);
