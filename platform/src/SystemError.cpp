/*
 * Turns an error number into text for people: the C library's message if it has one, otherwise the
 * first answer from the registered providers, followed by the formatted code.
 */
#include "platform/SystemError.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/Format.h"
#include "common/StringTable.h"

namespace {

std::mutex g_mutex;
std::vector<ErrorTextProvider>& Providers() {
    static std::vector<ErrorTextProvider> providers;
    return providers;
}

std::optional<std::string> ErrnoText(long errorNumber) {
    // Negative numbers, such as NSS's, skip strerror_r and go straight to the providers.
    if (errorNumber <= 0 || errorNumber > 4095) return std::nullopt;
    char buffer[256];
    // The returned pointer is what counts: GNU strerror_r may leave the buffer untouched.
    const char* text = strerror_r(static_cast<int>(errorNumber), buffer, sizeof buffer);
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return std::nullopt;
    return std::string(text);
}

}  // namespace

void AddErrorTextProvider(ErrorTextProvider provider) {
    std::lock_guard lock(g_mutex);
    Providers().push_back(std::move(provider));
}

std::string GetSystemErrorText(long errorNumber) {
    const std::string code = VtrCommon::FormatText(
        VtrCommon::LoadString(272).c_str(), static_cast<unsigned>(static_cast<uint32_t>(errorNumber)));
    std::optional<std::string> text = ErrnoText(errorNumber);
    if (!text) {
        // Providers run with the mutex held, so one must not call AddErrorTextProvider: the mutex
        // is not recursive.
        std::lock_guard lock(g_mutex);
        for (const auto& provider : Providers()) {
            if ((text = provider(errorNumber))) break;
        }
    }
    // An empty text from a provider also ends the search, and the code then stands alone.
    if (!text || text->empty()) return code;
    return *text + "\n(" + code + ")";
}
