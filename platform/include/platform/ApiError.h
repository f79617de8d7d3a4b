#pragma once

#include <string>
#include <string_view>

// Reports a failed platform call: the event "<api> error: <number>" (error, or warning
// when `warning` is set), followed by " (<errorName>)" when the library that failed names
// its error, and, when asked, the system's description in a message box.
void ReportApiError(std::string_view apiName, long errorNumber, bool showMessageBox,
                    bool warning = false, std::string_view errorName = {});
// The event text ReportApiError writes for a failed call.
std::string ApiErrorText(std::string_view apiName, long errorNumber,
                         std::string_view errorName = {});
inline void ReportApiErrorBox(std::string_view apiName, long errorNumber) {
    ReportApiError(apiName, errorNumber, true, false);
}
