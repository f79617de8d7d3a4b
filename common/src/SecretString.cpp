/*
 * Holds secret text in buffers that are wiped before they are freed and, where the system allows,
 * locked in memory. Every text change that needs room goes through Grow, which allocates, locks
 * and copies; every buffer leaves through SecretBufferRelease, which wipes, unlocks and frees. The
 * lock counts per page are shared by all secrets in the process and guarded by one mutex.
 */
#include "common/SecretString.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <utility>

namespace {

// Locking works on whole pages, which small buffers share: a page is unlocked only when
// the last secret buffer on it goes.
struct LockedPages {
    std::mutex mutex;
    std::map<std::uintptr_t, std::size_t> counts;
};

// Never destroyed: a secret with static storage may be released after it otherwise.
LockedPages& Pages() {
    static LockedPages* const pages = new LockedPages;
    return *pages;
}

// Visits every page the bytes touch, rounding the start down to a page boundary. With 4096-byte
// pages, 32 bytes at 0x1FF0 touch two pages, 0x1000 and 0x2000.
template <typename Each>
void ForEachPage(const void* bytes, std::size_t size, Each each) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(bytes) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(bytes) + size;
    for (std::uintptr_t at = begin; at < end; at += page) each(at, page);
}

void LockPages(const void* bytes, std::size_t size) {
    LockedPages& pages = Pages();
    const std::lock_guard<std::mutex> lock(pages.mutex);
    ForEachPage(bytes, size, [&pages](std::uintptr_t at, std::uintptr_t page) {
        // The page is counted whether or not mlock succeeds, so a failed lock is not an error and
        // each release still finds its count.
        if (pages.counts[at]++ == 0) ::mlock(reinterpret_cast<void*>(at), page);
    });
}

void UnlockPages(const void* bytes, std::size_t size) {
    LockedPages& pages = Pages();
    const std::lock_guard<std::mutex> lock(pages.mutex);
    ForEachPage(bytes, size, [&pages](std::uintptr_t at, std::uintptr_t page) {
        const auto found = pages.counts.find(at);
        if (found == pages.counts.end() || --found->second > 0) return;
        pages.counts.erase(found);
        ::munlock(reinterpret_cast<void*>(at), page);
    });
}

std::atomic<SecretReleaseObserver> g_releaseObserver{nullptr};

constexpr std::size_t kMinimumCapacity = 32;

}  // namespace

void WipeBytes(void* bytes, std::size_t size) {
    if (bytes != nullptr && size > 0) explicit_bzero(bytes, size);
}

void WipeString(std::string& text) {
    // The whole buffer: text that was longer before may still sit past the end.
    WipeBytes(text.data(), text.capacity());
    text.clear();
}

// The order matters: the bytes are wiped while the page is still locked, so the secret cannot
// reach swap in between, and the observer reads the buffer before it is freed.
void SecretBufferRelease::operator()(char* buffer) const noexcept {
    WipeBytes(buffer, capacity);
    UnlockPages(buffer, capacity);
    if (const SecretReleaseObserver observer = g_releaseObserver.load()) {
        observer(buffer, capacity);
    }
    delete[] buffer;
}

SecretString::SecretString(std::string_view text) {
    Assign(text);
}

// The size is zeroed along with the buffer; otherwise the source's view() would claim characters
// it no longer has.
SecretString::SecretString(SecretString&& other) noexcept
    : buffer_(std::move(other.buffer_)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        buffer_ = std::move(other.buffer_);  // the old buffer is wiped as it goes
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretString SecretString::TakeFrom(std::string& text) {
    SecretString secret(text);
    WipeString(text);
    return secret;
}

// Ensures room for `needed` characters plus the NUL, and never shrinks.
void SecretString::Grow(std::size_t needed) {
    // After a move or Clear the deleter may still carry the old capacity, so it counts only while
    // there is a buffer.
    const std::size_t capacity = buffer_ ? buffer_.get_deleter().capacity : 0;
    if (needed + 1 <= capacity) return;
    // Doubling keeps repeated appends cheap. Growing from capacity 32 for 40 characters takes the
    // largest of 41, 64 and 32, so 64.
    const std::size_t larger = std::max({needed + 1, 2 * capacity, kMinimumCapacity});
    // The new buffer starts zeroed, which supplies the NUL after the copied text.
    Buffer grown(new char[larger](), SecretBufferRelease{larger});
    // Kept out of swap where RLIMIT_MEMLOCK allows; beyond it the buffer is only wiped.
    LockPages(grown.get(), larger);
    if (size_ > 0) std::copy_n(buffer_.get(), size_, grown.get());
    buffer_ = std::move(grown);  // the old buffer is wiped as it goes
}

void SecretString::Reserve(std::size_t capacity) {
    Grow(capacity);
}

void SecretString::Resize(std::size_t size) {
    if (size > size_) {
        Grow(size);
        std::fill(buffer_.get() + size_, buffer_.get() + size, '\0');
    } else if (buffer_) {
        // The dropped tail is wiped at once, because the buffer itself stays in use.
        WipeBytes(buffer_.get() + size, size_ - size);
    }
    size_ = size;
    if (buffer_) buffer_[size_] = '\0';
}

// Keeps the buffer for reuse. The old characters are wiped first, so `text` must not view this
// object's own text. Assigning an empty text leaves zeros behind, hence a valid empty C string.
void SecretString::Assign(std::string_view text) {
    if (buffer_) WipeBytes(buffer_.get(), size_);
    size_ = 0;
    Append(text);
}

void SecretString::Append(std::string_view text) {
    if (text.empty()) return;
    Grow(size_ + text.size());
    std::copy(text.begin(), text.end(), buffer_.get() + size_);
    size_ += text.size();
    buffer_[size_] = '\0';
}

void SecretString::PushBack(char c) {
    Append(std::string_view(&c, 1));
}

void SecretString::PopBack() {
    if (size_ == 0) return;
    --size_;
    buffer_[size_] = '\0';
}

void SecretString::Clear() noexcept {
    buffer_.reset();
    size_ = 0;
}

// An engaged but empty string gives an empty secret, not nullopt. Afterwards `text` is still
// engaged and holds an empty string.
std::optional<SecretString> TakeSecret(std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return SecretString::TakeFrom(*text);
}

void PrintTo(const SecretString&, std::ostream* out) {
    *out << "(secret)";
}

std::ostream& operator<<(std::ostream& out, const SecretString&) {
    return out << "(secret)";
}

void SetSecretReleaseObserverForTests(SecretReleaseObserver observer) {
    g_releaseObserver.store(observer);
}
