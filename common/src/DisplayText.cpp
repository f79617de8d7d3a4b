#include "common/DisplayText.h"

#include <cstdio>
#include <optional>

#include "common/UtfConverter.h"

namespace VtrCommon {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

void AppendEscape(std::string& out, char32_t c) {
    switch (c) {
        case U'\n':
            out += "\\n";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\t':
            out += "\\t";
            return;
        default:
            break;
    }
    char escape[16];
    if (c < 0x80) {
        std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
    } else {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
    }
    out += escape;
}

// Copies `text`, handing each control or bidirectional character to `replace` and writing
// U+FFFD for each byte that starts no well-formed sequence.
template <typename Replace>
std::string Rewrite(std::string_view text, LineFeeds lineFeeds, Replace replace) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        const std::optional<char32_t> c = UtfConverter::DecodeUtf8At(text, pos);
        if (!c) {
            out += kReplacementCharacter;
            pos = start + 1;
        } else if (IsControlOrBidiCharacter(*c) && !(*c == U'\n' && lineFeeds == LineFeeds::Keep)) {
            replace(out, *c);
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace

bool IsControlOrBidiCharacter(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

std::string EscapeControlCharacters(std::string_view text, LineFeeds lineFeeds) {
    return Rewrite(text, lineFeeds, AppendEscape);
}

std::string MaskControlCharacters(std::string_view text, LineFeeds lineFeeds) {
    return Rewrite(text, lineFeeds,
                   [](std::string& out, char32_t) { out += kReplacementCharacter; });
}

}  // namespace VtrCommon
