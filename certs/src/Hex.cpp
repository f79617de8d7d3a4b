#include "certs/Hex.h"

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool AllHex(std::string_view text) {
    for (char c : text) {
        if (HexValue(c) < 0) return false;
    }
    return true;
}
}  // namespace

std::string BytesToHex(const unsigned char* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

bool HexToBytes(std::string_view hex, std::vector<unsigned char>& bytes) {
    const size_t n = hex.size() / 2;
    bytes.assign(n, 0);
    if (n == 0 || !AllHex(hex)) return false;
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<unsigned char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
    }
    return true;
}

bool HexToBytesInto(std::string_view hex, unsigned char* buffer, size_t count) {
    // Refuse a short text instead of reading past its end.
    if (buffer == nullptr || count == 0 || hex.size() < 2 * count) return false;
    if (!AllHex(hex)) return false;  // every character counts, not only the decoded ones
    for (size_t i = 0; i < count; ++i) {
        buffer[i] = static_cast<unsigned char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
    }
    return true;
}
