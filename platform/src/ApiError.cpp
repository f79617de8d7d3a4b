#include "platform/ApiError.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/EventLog.h"
#include "platform/MessageBox.h"
#include "platform/SystemError.h"

std::string ApiErrorText(std::string_view apiName, long errorNumber, std::string_view errorName) {
    // Codes with the top bit set read as negative numbers, as callers expect.
    const auto signedNumber = static_cast<int32_t>(static_cast<uint32_t>(errorNumber));
    return std::string(apiName) + " error: " + std::to_string(signedNumber) +
           (errorName.empty() ? "" : " (" + std::string(errorName) + ")");
}

void ReportApiError(std::string_view apiName, long errorNumber, bool showMessageBox, bool warning,
                    std::string_view errorName) {
    // Reporting leaves errno as it found it: the caller may still name the reason.
    const int savedErrno = errno;
    ReportEvent(warning ? EVENTLOG_WARNING_TYPE : EVENTLOG_ERROR_TYPE,
                ApiErrorText(apiName, errorNumber, errorName));
    if (showMessageBox) {
        ShowMessageBox(GetSystemErrorText(errorNumber),
                       warning ? MessageIcon::Warning : MessageIcon::Error);
    }
    errno = savedErrno;
}
