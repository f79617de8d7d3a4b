/*
 * Formats in two passes: the first only measures the result, the second writes it into a buffer of
 * that size.
 */
#include "common/Format.h"

#include <cstdio>
#include <vector>

namespace VtrCommon {

std::string FormatTextV(const char* format, va_list args) {
    va_list copy;
    // Measuring consumes the argument list, so it works on a copy and leaves args for the second
    // pass.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error (negative) and an empty result both return an empty string.
    if (needed <= 0) return {};
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<size_t>(needed));
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatTextV(format, args);
    va_end(args);
    return text;
}

}  // namespace VtrCommon
