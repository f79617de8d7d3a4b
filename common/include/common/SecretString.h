#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Overwrites `size` bytes in a way the compiler may not leave out.
void WipeBytes(void* bytes, std::size_t size);

// Overwrites the characters of `text`, all of its buffer, and empties it. For a std::string
// that a library hands over (a widget's text, a line read by a stream) before its bytes go
// into a SecretString.
void WipeString(std::string& text);

// Wipes a SecretString's whole allocation before giving it back.
struct SecretBufferRelease {
    std::size_t capacity = 0;
    void operator()(char* buffer) const noexcept;
};

// A secret text (a password, a PIN, key material held as bytes) whose bytes never stay
// behind in memory that is given back: the buffer belongs to the object and is overwritten
// when it is dropped, replaced, or outgrown (growing copies into a new buffer and wipes the
// old one). Moving hands the buffer over and leaves the source empty. A copy is made only by
// asking for one (Copy). There is no way to print it: a stream or a test failure shows
// "(secret)". The text is always followed by a NUL, for C interfaces that want one.
class SecretString {
  public:
    SecretString() noexcept = default;
    explicit SecretString(std::string_view text);
    ~SecretString() = default;
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    // Takes the text of `text` and wipes `text`.
    static SecretString TakeFrom(std::string& text);

    SecretString Copy() const { return SecretString(view()); }

    void Assign(std::string_view text);
    void Append(std::string_view text);
    void PushBack(char c);
    void PopBack();
    void Reserve(std::size_t capacity);
    // `size` characters: the first ones kept, new ones zero (to be written through bytes()).
    void Resize(std::size_t size);
    // Wipes the text and gives the buffer back.
    void Clear() noexcept;

    const char* c_str() const noexcept { return buffer_ ? buffer_.get() : ""; }
    const char* data() const noexcept { return c_str(); }
    unsigned char* bytes() noexcept { return reinterpret_cast<unsigned char*>(buffer_.get()); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {c_str(), size_}; }
    char back() const noexcept { return buffer_[size_ - 1]; }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const SecretString& a, std::string_view b) noexcept {
        return a.view() == b;
    }

  private:
    using Buffer = std::unique_ptr<char[], SecretBufferRelease>;

    void Grow(std::size_t needed);

    Buffer buffer_;
    std::size_t size_ = 0;
};

// The text of `text`, if any, as a secret; `text` is wiped.
std::optional<SecretString> TakeSecret(std::optional<std::string>& text);

// A failed test shows no secret.
void PrintTo(const SecretString& secret, std::ostream* out);
std::ostream& operator<<(std::ostream& out, const SecretString& secret);

// For tests only: called with every buffer a SecretString gives back, after it was wiped and
// before it is freed, so that a test can see it was wiped without reading freed memory.
using SecretReleaseObserver = void (*)(const char* buffer, std::size_t capacity);
void SetSecretReleaseObserverForTests(SecretReleaseObserver observer);
