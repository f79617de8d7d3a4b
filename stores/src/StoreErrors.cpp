/*
 * Turns a failed store call and its error number into a name, a message or a one-line reason.
 * Small positive numbers are read as errno values and other nonzero ones as NSPR/NSS codes. The
 * name of a failed open call travels separately, through per-thread state that is emptied when
 * read.
 */
#include "stores/StoreErrors.h"

#include <prerror.h>

#include <cstring>

#include "platform/ApiError.h"
#include "platform/SystemError.h"
#include "stores/NssPersonalStore.h"

namespace {

// Per thread, so the call must be noted and taken on the same thread.
thread_local std::string t_openCall;

}  // namespace

std::string StoreErrorName(long error) {
    if (error == 0) return {};
    // For example, 13 yields "EACCES"; a number without a name yields an empty string.
    if (error > 0 && error < 4096) {
        const char* name = strerrorname_np(static_cast<int>(error));
        return name != nullptr ? name : "";
    }
    RegisterNssErrorTexts();
    const char* name = PR_ErrorToName(static_cast<PRErrorCode>(error));
    return name != nullptr ? name : "";
}

namespace {

// NSS's own sentence after its error name: the name alone tells a person nothing.
std::string StoreErrorDetail(long error) {
    std::string detail = StoreErrorName(error);
    // Errno values keep the bare name; only negative codes gain a sentence.
    if (error < 0 && !detail.empty()) {
        const char* text = PR_ErrorToString(static_cast<PRErrorCode>(error), PR_LANGUAGE_I_DEFAULT);
        if (text != nullptr && *text != '\0') detail += std::string(": ") + text;
    }
    return detail;
}

std::string_view CallName(std::string_view call) {
    return call.empty() ? std::string_view("store") : call;
}

}  // namespace

void ReportStoreError(std::string_view call, long error, bool showMessageBox, bool warning) {
    ReportApiError(CallName(call), error, showMessageBox, warning, StoreErrorDetail(error));
}

std::string StoreErrorText(std::string_view call, long error) {
    return ApiErrorText(CallName(call), error, StoreErrorDetail(error));
}

// An empty call with error 13 starts "store error: 13 (EACCES)".
std::string StoreErrorReason(std::string_view call, long error) {
    std::string reason = std::string(call.empty() ? std::string_view("store") : call) +
                         " error: " + std::to_string(error);
    if (const std::string name = StoreErrorName(error); !name.empty()) reason += " (" + name + ")";
    std::string description = GetSystemErrorText(error);
    // Keeps the first line only; without a newline, find returns npos and the whole text stays.
    description = description.substr(0, description.find('\n'));
    if (!description.empty()) reason += ": " + description;
    return reason;
}

// Reading clears the note, so a second take returns "open" instead of a stale name.
std::string TakeStoreOpenCall() {
    std::string call = t_openCall.empty() ? std::string("open") : t_openCall;
    t_openCall.clear();
    return call;
}

void NoteStoreOpenCall(std::string_view call) {
    t_openCall = std::string(call);
}

void ReportStoreOpenError(long error, bool showMessageBox, bool warning) {
    ReportStoreError(TakeStoreOpenCall(), error, showMessageBox, warning);
}
