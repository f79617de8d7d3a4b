/*
 * Formats PKCS#11 messages as displayable UTF-8 and sends them to the event log while an event
 * source is open. Errors are also kept per thread, even with the log closed, until the same thread
 * takes them. A later success does not clear the text, and a newer error replaces it.
 */
#include "pkcs11/Pkcs11Log.h"

#include <cstdarg>
#include <string>

#include "common/Format.h"
#include "common/UtfConverter.h"
#include "platform/EventLog.h"

namespace {

thread_local std::string t_lastError;

std::string Format(const char* format, va_list args) {
    // Module texts are arbitrary bytes; the event log takes UTF-8.
    return UtfConverter::ToDisplayUtf8(VtrCommon::FormatTextV(format, args));
}

void Report(int type, const char* format, va_list args) {
    if (!IsEventSourceOpen()) return;
    ReportEvent(type, Format(format, args));
}

}  // namespace

void LogPkcs11Error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Formatting consumes a va_list, and the arguments are needed again for the event log.
    va_copy(copy, args);
    t_lastError = Format(format, copy);
    va_end(copy);
    Report(EVENTLOG_ERROR_TYPE, format, args);
    va_end(args);
}

std::string TakeLastPkcs11Error() {
    std::string taken;
    taken.swap(t_lastError);
    return taken;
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
