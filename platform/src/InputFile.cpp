#include "platform/InputFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kReserveBytes = 64 * 1024;

std::string Reason(const std::string& path, const std::string& reason) {
    return path + ": " + reason;
}

const char* KindName(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

bool Accepted(mode_t mode, InputKind kind) {
    return S_ISREG(mode) || (kind == InputKind::RegularFileOrPipe && S_ISFIFO(mode));
}

std::string WaitedText(std::chrono::milliseconds waited) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    return seconds > 0 ? "nothing more came within " + std::to_string(seconds) + " s"
                       : "nothing more came within " + std::to_string(waited.count()) + " ms";
}

}  // namespace

InputFileDescriptor& InputFileDescriptor::operator=(InputFileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

InputFileDescriptor::~InputFileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

InputFileDescriptor OpenInputFile(const std::string& path, InputKind kind, std::string& error) {
    // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at once.
    InputFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        error = Reason(path, std::strerror(errno));
        return {};
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = Reason(path, std::strerror(errno));
        return {};
    }
    if (!Accepted(status.st_mode, kind)) {
        error = Reason(path, std::string(KindName(status.st_mode)) + ", not a regular file");
        return {};
    }
    // Reads wait for data again; a pipe without a writer reads as ended.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = Reason(path, std::strerror(errno));
        return {};
    }
    return fd;
}

InputFilePtr OpenInputStream(const std::string& path, InputKind kind, std::string& error) {
    InputFileDescriptor fd = OpenInputFile(path, kind, error);
    if (!fd) return nullptr;
    InputFilePtr stream(::fdopen(fd.get(), "rb"));
    if (!stream) {
        error = Reason(path, std::strerror(errno));
        return nullptr;
    }
    fd.release();  // the stream owns it now
    return stream;
}

std::optional<SecretString> ReadSecretInputFile(const std::string& path, InputKind kind,
                                                std::size_t maxBytes, std::string& error,
                                                std::chrono::milliseconds maxWait) {
    InputFileDescriptor fd = OpenInputFile(path, kind, error);
    if (!fd) return std::nullopt;
    // The content, and the read buffer, are wiped when they go (and the content when it
    // grows).
    SecretString content;
    content.Reserve(std::min<std::size_t>(maxBytes, kReserveBytes));
    SecretString buffer;
    buffer.Resize(4096);
    const auto fail = [&](const std::string& reason) {
        error = Reason(path, reason);
        return std::nullopt;
    };
    // A pipe whose writer never writes nor closes cannot hold the run: the whole read has
    // `maxWait`. Reads do not wait; when a pipe has nothing yet, poll waits for what is left
    // of the time. (A FIFO that never had a writer reads as ended at once.)
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(std::strerror(errno));
    }
    const auto deadline = std::chrono::steady_clock::now() + maxWait;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.bytes(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::strerror(errno));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd.get(), POLLIN, 0};
            const int polled =
                left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
            if (polled < 0 && errno == EINTR) continue;
            if (polled == 0) return fail(WaitedText(maxWait));
            continue;
        }
        if (got == 0) break;
        if (static_cast<std::size_t>(got) > maxBytes - content.size()) {
            return fail("larger than " + std::to_string(maxBytes) + " bytes");
        }
        content.Append(buffer.view().substr(0, static_cast<std::size_t>(got)));
    }
    return content;
}

std::optional<std::string> ReadInputFile(const std::string& path, InputKind kind,
                                         std::size_t maxBytes, std::string& error,
                                         std::chrono::milliseconds maxWait) {
    const std::optional<SecretString> content =
        ReadSecretInputFile(path, kind, maxBytes, error, maxWait);
    if (!content) return std::nullopt;
    return std::string(content->view());
}
