#include "platform/HttpTransport.h"

namespace {

// ASCII only, whatever the locale: a scheme is ASCII, and no other byte may pass for one.
char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (AsciiLower(text[i]) != lowerPrefix[i]) return false;
    }
    return true;
}

}  // namespace

bool IsHttpUrl(std::string_view url) {
    return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

HttpResponse IHttpTransport::Get(const HttpRequest&) {
    HttpResponse response;
    response.setupFailed = true;
    response.failure = HttpFailure::Other;
    response.errorText = "this transport does not fetch files";
    return response;
}
