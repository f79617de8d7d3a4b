#pragma once

#include <cstddef>
#include <string>

// A blank-padded character array of a Cryptoki structure as text: cut at its first zero
// byte, then, only when the array's last character is a blank, without the blanks at its end.
std::string TrimmedText(const unsigned char* field, size_t size);

template <size_t N>
std::string TrimmedText(const unsigned char (&field)[N]) {
    return TrimmedText(field, N);
}

// Labels and application texts: the attribute bytes up to the first zero byte, at most
// kMaxAttributeTextLength bytes (longer values are cut).
constexpr size_t kMaxAttributeTextLength = 4095;
std::string AttributeText(const unsigned char* bytes, size_t length);
