/*
 * Turns untrusted or arbitrary text into something that can be shown on one screen without hidden
 * effects. Both public functions run the same loop, Rewrite, which decodes the text one UTF-8
 * sequence at a time and asks IsControlOrBidiCharacter about each character. They differ only in
 * the callback that writes the substitute: a visible escape or U+FFFD.
 */
#include "common/DisplayText.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include "common/UtfConverter.h"

namespace VtrCommon {
namespace {

// U+FFFD encoded as UTF-8.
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
    } else if (c > 0xFFFF) {
        std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(c));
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
            // The decoder leaves pos unchanged on failure, so without this step the loop would
            // never end. Only one byte is skipped, so a good sequence right after a bad byte is
            // still found.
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

// Covers the C0 controls, DEL and the C1 controls by comparison, and the rest by table.
bool IsControlOrBidiCharacter(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c < 0xAD) return false;
    // The format characters (Cf) of Unicode 15, the line and paragraph separators and the
    // Hangul fillers, in ascending order.
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range kHidden[] = {
        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
        {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x115F, 0x1160},
        {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},
        {0x2066, 0x206F},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
        {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
        {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    const Range* end = std::end(kHidden);
    // Finds the first range that ends at or after c, which requires the table to stay ascending
    // and free of overlaps. For 0x200E that is 0x200B to 0x200F, a hit; for 0x2010 it is 0x2028 to
    // 0x202E, which starts later, so the answer is false.
    const Range* range = std::lower_bound(std::begin(kHidden), end, c,
                                          [](const Range& r, char32_t v) { return r.last < v; });
    return range != end && c >= range->first;
}

std::string EscapeControlCharacters(std::string_view text, LineFeeds lineFeeds) {
    return Rewrite(text, lineFeeds, AppendEscape);
}

std::string MaskControlCharacters(std::string_view text, LineFeeds lineFeeds) {
    return Rewrite(text, lineFeeds,
                   [](std::string& out, char32_t) { out += kReplacementCharacter; });
}

}  // namespace VtrCommon
