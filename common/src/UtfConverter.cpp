/*
 * Converts text between UTF-8, wide strings and UTF-16 and checks UTF-8 bytes. Everything that
 * reads UTF-8 goes through DecodeOne, so all functions agree on what is well formed; everything
 * that writes code points goes through EncodeOne, which checks nothing and relies on its callers
 * for valid values. The wide-string functions hand their result buffers to the caller's StringPool
 * and fail with ConversionErrorException, while the UTF-16 ones throw std::range_error.
 * ToDisplayUtf8 replaces malformed bytes instead of failing.
 */
#include "common/UtfConverter.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <stdexcept>

namespace UtfConverter {
namespace {

// Decodes one strictly well-formed UTF-8 sequence at text[pos]; advances pos.
// Returns nullopt for an illegal or truncated sequence.
std::optional<char32_t> DecodeOne(std::string_view text, size_t& pos) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range comparisons
    // below without this cast.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t extra = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only spell values below 0x80 in two bytes.
    // They end in the last branch with stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        cp = lead & 0x0F;
        // After 0xE0 a smaller second byte would encode a value below 0x800 in three bytes; after
        // 0xED a larger one would give a surrogate (0xD800-0xDFFF).
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        cp = lead & 0x07;
        // The same for four bytes: the lower limit keeps out values below 0x10000, the upper one
        // those above 0x10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    if (pos + extra >= text.size()) return std::nullopt;  // cut short by the end
    for (size_t i = 1; i <= extra; ++i) {
        const unsigned char c = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Reached only on success, so a refused sequence leaves pos at its lead byte.
    pos += extra + 1;
    return cp;
}

std::u32string DecodeStrict(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        auto cp = DecodeOne(text, pos);
        if (!cp) throw ConversionErrorException{};
        out.push_back(*cp);
    }
    return out;
}

void EncodeOne(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Wide text can hold any number, so WideToUtf8 asks this before EncodeOne, which would encode a
// surrogate without complaint.
bool IsScalarValue(char32_t cp) {
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

}  // namespace

void* StringPool::Adopt(void* buffer) {
    buffers_.emplace_back(buffer);
    return buffer;
}

const wchar_t* Utf8ToWide(const char* text, StringPool& pool) {
    if (text == nullptr) throw ConversionErrorException{};
    const size_t n = std::strlen(text);
    const std::u32string decoded = DecodeStrict(std::string_view(text, n));
    // Each code point takes at least one byte of UTF-8, so n bytes decode to at most n characters,
    // plus the terminator.
    auto* buffer = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
    if (buffer == nullptr) throw ConversionErrorException{};
    for (size_t i = 0; i < decoded.size(); ++i) buffer[i] = static_cast<wchar_t>(decoded[i]);
    buffer[decoded.size()] = L'\0';
    return static_cast<const wchar_t*>(pool.Adopt(buffer));
}

const char* WideToUtf8(const wchar_t* text, StringPool& pool) {
    if (text == nullptr) throw ConversionErrorException{};
    const size_t n = std::wcslen(text);
    std::string encoded;
    encoded.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto cp = static_cast<char32_t>(text[i]);
        if (!IsScalarValue(cp)) throw ConversionErrorException{};
        EncodeOne(cp, encoded);
    }
    // EncodeOne writes at most four bytes per character; the extra one is for the terminator.
    auto* buffer = static_cast<char*>(std::malloc(4 * n + 1));
    if (buffer == nullptr) throw ConversionErrorException{};
    std::memcpy(buffer, encoded.data(), encoded.size());
    buffer[encoded.size()] = '\0';
    return static_cast<const char*>(pool.Adopt(buffer));
}

std::u16string Utf8ToUtf16(const std::string& text) {
    std::u32string decoded;
    try {
        decoded = DecodeStrict(text);
    } catch (const ConversionErrorException&) {
        throw std::range_error("Utf8ToUtf16: malformed UTF-8");
    }
    std::u16string out;
    out.reserve(decoded.size());
    for (char32_t cp : decoded) {
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits (0x3D) give 0xD83D, the lower ten (0x200)
            // give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The length test must come first, as it guards the reads of the next unit.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                throw std::range_error("Utf16ToUtf8: unpaired high surrogate");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Steps over the low half just used; otherwise the next round would report it as
            // unpaired.
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            throw std::range_error("Utf16ToUtf8: unpaired low surrogate");
        }
        EncodeOne(cp, out);
    }
    return out;
}

bool IsValidUtf8(std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        if (!DecodeOne(bytes, pos)) return false;
    }
    return true;
}

std::string ToDisplayUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t start = pos;
        if (DecodeOne(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
        } else {
            out.append("\xEF\xBF\xBD");
            // Skips one byte only, so valid text right after a broken lead survives: E2 41 becomes
            // U+FFFD and "A". A cut-off E2 82 therefore gives two replacement characters.
            pos = start + 1;
        }
    }
    return out;
}

std::optional<char32_t> DecodeUtf8At(std::string_view text, size_t& pos) {
    // The end of the text and a malformed sequence both give nullopt with pos unchanged; a caller
    // tells them apart by comparing pos with the size.
    if (pos >= text.size()) return std::nullopt;
    return DecodeOne(text, pos);
}

}  // namespace UtfConverter
