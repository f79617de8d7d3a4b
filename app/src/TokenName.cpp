/*
 * Turns a token's identity into a pkcs11: URI and finds the one token that a text names.
 * FindNamedToken has the text parsed into a TokenName, tests that against each identity and
 * succeeds only on exactly one match; otherwise its error tells why, for a failed match with the
 * URIs of the candidates. TokenUri and Parse mirror each other: values are percent-encoded on the
 * way out and decoded on the way in, so a URI from TokenUri matches the identity it was made from.
 */
#include "app/TokenName.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "common/DisplayText.h"
#include "common/Format.h"
#include "common/StringTable.h"

namespace {

constexpr std::string_view kScheme = "pkcs11:";

constexpr unsigned kStringNoTokenMatches = 675;
constexpr unsigned kStringSeveralMatch = 676;

// RFC 7512's path characters: unreserved ones and these, all else percent-encoded. The
// separators ";" and "?" are left out so that a value can never end its attribute.
bool IsPathCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~:[]@!$'()*+,=&").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

std::string PercentEncoded(const std::string& value) {
    std::string encoded;
    for (const char c : value) {
        // Taken as unsigned first: where char is signed, the byte C3 would otherwise widen to
        // FFFFFFC3 and not print as %C3.
        const auto byte = static_cast<unsigned char>(c);
        if (IsPathCharacter(byte)) {
            encoded += c;
            continue;
        }
        // Room for the percent sign, two digits and the terminating null.
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", byte);
        encoded += escape;
    }
    return encoded;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> PercentDecoded(std::string_view value) {
    std::string decoded;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            decoded += value[i];
            continue;
        }
        // Two digits must follow the percent sign: with i = 0, "%41" has size 3 and passes, "%4"
        // has size 2 and is refused.
        if (i + 2 >= value.size()) return std::nullopt;
        const int high = HexValue(value[i + 1]);
        const int low = HexValue(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

}  // namespace

std::string TokenUri(const TokenIdentity& token) {
    return std::string(kScheme) + "token=" + PercentEncoded(token.label) +
           ";manufacturer=" + PercentEncoded(token.manufacturer) +
           ";model=" + PercentEncoded(token.model) + ";serial=" + PercentEncoded(token.serial) +
           ";slot-id=" + std::to_string(token.slotId);
}

// A text without the prefix is a label as it stands, with no decoding. In a URI each attribute
// narrows the name, a repeated one overwrites the earlier value and one left out stays unset; a
// bare "pkcs11:" therefore fits every token.
std::optional<TokenName> TokenName::Parse(const std::string& text, std::string& error) {
    TokenName name;
    if (text.rfind(kScheme, 0) != 0) {
        name.label_ = text;
        return name;
    }
    // The query part (after "?") holds no attribute that names a token: it is ignored.
    std::string_view path = std::string_view(text).substr(kScheme.size());
    path = path.substr(0, path.find('?'));
    while (!path.empty()) {
        const size_t end = path.find(';');
        const std::string_view attribute = path.substr(0, end);
        // Moves path on before the rest of the round can be skipped; otherwise the empty attribute
        // in "token=a;;model=b" would loop forever.
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
        if (attribute.empty()) continue;
        // Only the first "=" separates, since a value may hold further ones unescaped.
        const size_t equals = attribute.find('=');
        const std::string_view key = attribute.substr(0, equals);
        const std::optional<std::string> value = equals == std::string_view::npos
                                                     ? std::nullopt
                                                     : PercentDecoded(attribute.substr(equals + 1));
        if (!value) {
            error = "\"" + std::string(attribute) + "\" is not attribute=value";
            return std::nullopt;
        }
        if (key == "token") {
            name.label_ = *value;
        } else if (key == "manufacturer") {
            name.manufacturer_ = *value;
        } else if (key == "model") {
            name.model_ = *value;
        } else if (key == "serial") {
            name.serial_ = *value;
        } else if (key == "slot-id") {
            CK_SLOT_ID slot = 0;
            const char* last = value->data() + value->size();
            const auto [stop, failed] = std::from_chars(value->data(), last, slot);
            // from_chars stops at the first character that is no digit, so "3x" is caught by stop
            // != last; a minus sign or an overflow sets failed.
            if (failed != std::errc() || stop != last || value->empty()) {
                error = "slot-id \"" + *value + "\" is not a number";
                return std::nullopt;
            }
            name.slotId_ = slot;
        } else {
            error = "unknown attribute \"" + std::string(key) + "\"";
            return std::nullopt;
        }
    }
    return name;
}

// An unset field accepts any value and a set one needs the exact bytes, so a value given as empty
// fits only a token whose field is empty.
bool TokenName::Matches(const TokenIdentity& token) const {
    return (!label_ || *label_ == token.label) &&
           (!manufacturer_ || *manufacturer_ == token.manufacturer) &&
           (!model_ || *model_ == token.model) && (!serial_ || *serial_ == token.serial) &&
           (!slotId_ || *slotId_ == token.slotId);
}

std::vector<size_t> MatchingTokens(const TokenName& name,
                                   const std::vector<TokenIdentity>& tokens) {
    std::vector<size_t> positions;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (name.Matches(tokens[i])) positions.push_back(i);
    }
    return positions;
}

// Returns a position in tokens, not a slot number; error is written only when nothing is returned.
std::optional<size_t> FindNamedToken(const std::string& text,
                                     const std::vector<TokenIdentity>& tokens, std::string& error) {
    std::string reason;
    const std::optional<TokenName> name = TokenName::Parse(text, reason);
    if (!name) {
        error = VtrCommon::EscapeControlCharacters(reason);
        return std::nullopt;
    }
    const std::vector<size_t> matching = MatchingTokens(*name, tokens);
    if (matching.size() == 1) return matching.front();
    // No match lists every token, several list those that match.
    std::string list;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (matching.empty() || std::find(matching.begin(), matching.end(), i) != matching.end()) {
            list += "  " + VtrCommon::EscapeControlCharacters(TokenUri(tokens[i])) + "\n";
        }
    }
    const std::string shown = VtrCommon::EscapeControlCharacters(text);
    error = VtrCommon::FormatText(VtrCommon::LoadString(matching.empty() ? kStringNoTokenMatches
                                                                         : kStringSeveralMatch)
                                      .c_str(),
                                  shown.c_str()) +
            "\n" + list;
    return std::nullopt;
}
