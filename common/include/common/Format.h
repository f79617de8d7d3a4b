#pragma once

#include <cstdarg>
#include <string>

namespace VtrCommon {

// printf-style formatting into a std::string. The format may come from the string
// table, so it is not a literal; callers pass arguments of the types it names.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* format, va_list args);

}  // namespace VtrCommon
