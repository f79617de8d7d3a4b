#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace UtfConverter {

// Thrown by the strict converters on any malformed input.
struct ConversionErrorException {};

// Owns the buffers handed out by Utf8ToWide/WideToUtf8; they live as long as the pool.
class StringPool {
  public:
    void* Adopt(void* buffer);
    size_t size() const { return buffers_.size(); }

  private:
    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<void, FreeDeleter>> buffers_;
};

// Strict conversions (shortest forms only, no surrogates, nothing above U+10FFFF).
// wchar_t is 32 bits on Linux, so wide text is UTF-32 here.
const wchar_t* Utf8ToWide(const char* text, StringPool& pool);
const char* WideToUtf8(const wchar_t* text, StringPool& pool);

// Conversions over standard strings; malformed input raises std::range_error.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

bool IsValidUtf8(std::string_view bytes);
// Valid UTF-8 for display: every byte that does not start a well-formed sequence
// becomes U+FFFD. Valid input is returned unchanged.
std::string ToDisplayUtf8(std::string_view bytes);

// Decodes the well-formed UTF-8 sequence at text[pos] and moves pos past it; nothing (pos
// unchanged) when the bytes there do not form one.
std::optional<char32_t> DecodeUtf8At(std::string_view text, size_t& pos);

}  // namespace UtfConverter
