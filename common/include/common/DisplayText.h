#pragma once

#include <string>
#include <string_view>

namespace VtrCommon {

// Text that came from outside (certificates, tokens, files, servers) must never drive a
// terminal, split a log line or hide what it says. These are the characters that could:
// the C0 controls (NUL included) and DEL, the C1 controls (U+0080 to U+009F), every format
// character (general category Cf: bidirectional marks, embeddings, overrides and isolates,
// zero-width characters, the byte-order mark, the soft hyphen, ...), the line and paragraph
// separators U+2028 and U+2029, and the Hangul fillers that draw nothing.
//
// This is the one rule for every place such text goes: the terminal, the event log and its
// file, the saved report and the Prometheus labels call EscapeControlCharacters; windows and
// desktop notifications call MaskControlCharacters.
bool IsControlOrBidiCharacter(char32_t c);

// Whether a line feed is kept: only for texts of the program's own that span lines (a
// message with a system error text), never for a single field or a log line.
enum class LineFeeds { Escape, Keep };

// The text for a terminal or a log line: each such character becomes a visible escape
// ("\n", "\r", "\t", "\x1b" for the rest of C0 and DEL, "\u0085", "\u202e", "\U000e0001"
// above them) and
// bytes that are not well-formed UTF-8 become U+FFFD. Other text is returned unchanged.
std::string EscapeControlCharacters(std::string_view text, LineFeeds lineFeeds = LineFeeds::Escape);

// The text for a label in a window or a desktop notification: each such character, and each
// byte that is not well-formed UTF-8, becomes U+FFFD.
std::string MaskControlCharacters(std::string_view text, LineFeeds lineFeeds = LineFeeds::Escape);

}  // namespace VtrCommon
