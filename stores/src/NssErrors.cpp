/*
 * Supplies readable texts for the error numbers of NSS, its SSL library and NSPR to the program's
 * error reporting, and classifies two store errors: cancelled by the user and store missing.
 */
#include <nssutil.h>
#include <prerr.h>
#include <prerror.h>
#include <secerr.h>
#include <sslerr.h>

#include <cerrno>
#include <mutex>

#include "platform/SystemError.h"
#include "stores/NssPersonalStore.h"

namespace {

bool IsNssErrorNumber(long number) {
    return IS_SEC_ERROR(number) || IS_SSL_ERROR(number) ||
           (number >= ERROR_TABLE_BASE_nspr && number < PR_MAX_ERROR);
}

}  // namespace

void RegisterNssErrorTexts() {
    static std::once_flag once;
    std::call_once(once, [] {
        NSS_InitializePRErrorTable();
        AddErrorTextProvider([](long number) -> std::optional<std::string> {
            if (!IsNssErrorNumber(number)) return std::nullopt;
            const auto code = static_cast<PRErrorCode>(number);
            // A number can lie within a range without being assigned; checking for a name keeps
            // PR_ErrorToString's generic text for unknown codes out of reports.
            if (PR_ErrorToName(code) == nullptr) return std::nullopt;
            const char* text = PR_ErrorToString(code, PR_LANGUAGE_I_DEFAULT);
            if (text == nullptr || *text == '\0') return std::nullopt;
            return std::string(text);
        });
    });
}

bool IsUserCancelledError(long error) {
    return error == SEC_ERROR_USER_CANCELLED;
}

bool IsMissingStoreError(long error) {
    return error == ENOENT;
}
