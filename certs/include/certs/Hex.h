#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Lower-case hexadecimal text, two digits per byte, no separators.
std::string BytesToHex(const unsigned char* bytes, size_t count);
inline std::string BytesToHex(const std::vector<unsigned char>& bytes) {
    return BytesToHex(bytes.data(), bytes.size());
}

// Decodes floor(len/2) bytes; fails on an empty or one-character text or any non-hex
// character (an odd trailing character is checked but not decoded). Upper case accepted.
bool HexToBytes(std::string_view hex, std::vector<unsigned char>& bytes);

// Decodes exactly `count` bytes into `buffer`. Fails when the buffer is missing, count is
// zero, the text is shorter than 2*count characters, or any character is not a hex digit.
bool HexToBytesInto(std::string_view hex, unsigned char* buffer, size_t count);
