#include "pkcs11/Pkcs11Log.h"

#include <cstdarg>
#include <string>

#include "common/Format.h"
#include "common/UtfConverter.h"
#include "platform/EventLog.h"

namespace {

void Report(int type, const char* format, va_list args) {
    if (!IsEventSourceOpen()) return;
    // Module texts are arbitrary bytes; the event log takes UTF-8.
    ReportEvent(type, UtfConverter::ToDisplayUtf8(VtrCommon::FormatTextV(format, args)));
}

}  // namespace

void LogPkcs11Error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report(EVENTLOG_ERROR_TYPE, format, args);
    va_end(args);
}

void LogPkcs11Warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report(EVENTLOG_WARNING_TYPE, format, args);
    va_end(args);
}

void LogPkcs11Info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report(EVENTLOG_INFORMATION_TYPE, format, args);
    va_end(args);
}
