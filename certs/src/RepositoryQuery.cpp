/*
 * Sends a query to the repository through an HTTP transport and turns the JSON answer into a set
 * of certificates. QueryRepository gets the text from FetchAnswer, which builds the request, posts
 * it and checks the response step by step, then hands it to ParseRepositoryAnswer with the
 * caller's filter. Failures go to the event log and leave a sentence for the user in errorText,
 * but a failed setup or a cancelled query leaves errorText as it was. The repository address is
 * stripped of credentials before it enters a message.
 */
#include "certs/RepositoryQuery.h"

#include <algorithm>
#include <string_view>

#include "certs/RepositoryAnswer.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"

namespace {

// RepositoryAnswer.cpp defines the same number, so an answer refused here or by the parser shows
// the user the same string.
constexpr unsigned kStringBadServerResponse = 312;
constexpr const char* kJsonContentType = "application/json";

// "https://host[:port]" alone or with "/" alone: no path of its own.
bool IsBaseAddress(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    const size_t path = url.find_first_of("/?#", scheme + 3);
    return path == std::string_view::npos || url.substr(path) == "/";
}

void ReportBadAnswer(std::string_view eventText, std::string& errorText) {
    ReportEvent(EVENTLOG_ERROR_TYPE, eventText);
    errorText = VtrCommon::LoadString(kStringBadServerResponse);
}

constexpr unsigned kStringCannotConnect = 625;
constexpr unsigned kStringTimedOut = 626;
constexpr unsigned kStringNotTrusted = 627;
constexpr unsigned kStringHttpStatus = 628;
constexpr unsigned kStringCannotRead = 629;
constexpr unsigned kStringDetails = 630;

// One sentence that names the address and says what went wrong, then the library's detail.
std::string TransferErrorText(const HttpResponse& response) {
    const std::string address = RepositoryAddressForDisplay();
    // Stays in use for the failures without a sentence of their own, None and Other.
    unsigned sentence = kStringCannotRead;
    switch (response.failure) {
        case HttpFailure::Connect:
            sentence = kStringCannotConnect;
            break;
        case HttpFailure::Timeout:
            sentence = kStringTimedOut;
            break;
        case HttpFailure::TlsVerification:
            sentence = kStringNotTrusted;
            break;
        case HttpFailure::None:
        case HttpFailure::Other:
            break;
    }
    std::string text = VtrCommon::FormatText(VtrCommon::LoadString(sentence).c_str(), address.c_str());
    if (!response.errorText.empty()) {
        text += "\n" + VtrCommon::FormatText(VtrCommon::LoadString(kStringDetails).c_str(),
                                             response.errorText.c_str());
    }
    return text;
}

void ReportTransferError(const HttpRequest& request, const HttpResponse& response,
                         std::string& errorText) {
    ReportEvent(EVENTLOG_ERROR_TYPE,
                VtrCommon::FormatText("HTTP error: %d for %s: %s", response.errorNumber,
                                      WithoutCredentials(request.url).c_str(),
                                      response.errorText.c_str()));
    errorText = TransferErrorText(response);
}

// FetchAnswer repeats both tests to report which one failed. Keep them in step: a head refused
// here but accepted there would be returned without its body having been read. A missing content
// type compares unequal, so it is refused too.
bool IsUsableHead(const HttpResponse& head) {
    return head.statusCode == 200 && head.contentType == kJsonContentType;
}

HttpRequest BuildRequest(const std::string& body, const Cancellation* cancellation) {
    HttpRequest request;
    request.url = GetRepositoryUrl();
    request.userAgent = kRepositoryUserAgent;
    request.headers = {"Content-Type: application/x-www-form-urlencoded"};
    request.body = body;
    request.extraTrustAnchorsFile = Settings::ExtraCaFile();
    request.maxBodyBytes = kMaxRepositoryAnswerBytes;
    // A refused answer's body is of no use: it is not read at all.
    request.continueAfterHead = IsUsableHead;
    request.cancellation = cancellation;
    return request;
}

// The answer text; empty when there is none to read (errorText tells why, if anything).
std::string FetchAnswer(const std::string& body, std::string& errorText, IHttpTransport& transport,
                        const Cancellation* cancellation) {
    const HttpRequest request = BuildRequest(body, cancellation);
    HttpResponse response = transport.Post(request);
    if (response.setupFailed) return {};
    if (response.cancelled) {
        ReportEvent(EVENTLOG_INFORMATION_TYPE, "The repository query was cancelled.");
        return {};
    }
    // Without a head there is no status to judge; the error number decides whether a transfer
    // error or a bad answer is reported.
    if (!response.headReceived) {
        if (response.errorNumber != 0) {
            ReportTransferError(request, response, errorText);
        } else {
            ReportBadAnswer("Failed to query status code!", errorText);
        }
        return {};
    }
    if (response.statusCode != 200) {
        ReportEvent(EVENTLOG_ERROR_TYPE, VtrCommon::FormatText("Bad status code: %d",
                                                               static_cast<int>(response.statusCode)));
        errorText = VtrCommon::FormatText(VtrCommon::LoadString(kStringHttpStatus).c_str(),
                                          RepositoryAddressForDisplay().c_str(),
                                          response.statusCode);
        return {};
    }
    if (!response.contentType) {
        ReportBadAnswer("Failed to query content type!", errorText);
        return {};
    }
    if (*response.contentType != kJsonContentType) {
        ReportBadAnswer(
            VtrCommon::FormatText("Bad content type: %s", response.contentType->c_str()),
            errorText);
        return {};
    }
    // Must come before the transfer error check below, which lets a partial body through; an
    // oversized answer is dropped whole.
    if (response.tooLarge) {
        ReportBadAnswer("Response is too large!", errorText);
        return {};
    }
    // A transfer broken off part way keeps what had arrived; it is still read.
    if (response.errorNumber != 0) ReportTransferError(request, response, errorText);
    // A member is not moved on return by itself; without the move the whole body would be copied.
    return std::move(response.body);
}

}  // namespace

std::string WithoutCredentials(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t hostStart = scheme + 3;
    // With no path, query or fragment the search gives npos, which min turns into the end of the
    // address.
    const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    const size_t at = url.substr(0, hostEnd).rfind('@');
    if (at == std::string_view::npos || at < hostStart) return std::string(url);
    return std::string(url.substr(0, hostStart)) + std::string(url.substr(at + 1));
}

std::string RepositoryAddressForDisplay() {
    return WithoutCredentials(GetRepositoryUrl());
}

std::string GetRepositoryUrl() {
    const std::string configured = Settings::RepositoryUrl();
    if (configured.empty())
        return std::string("https://") + CERTREFRESH_REPOSITORY_HOST + kRepositoryPath;
    if (!IsBaseAddress(configured)) return configured;
    std::string_view base(configured);
    if (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + kRepositoryPath;
}

// Pass errorText in empty: text already there is taken for a transfer error below and replaces
// what the parser reports.
OwnedCertificateSet QueryRepository(const std::string& body, std::string& errorText,
                                    IHttpTransport& transport, const Cancellation* cancellation,
                                    RenewalFilter* filter) {
    const std::string answer = FetchAnswer(body, errorText, transport, cancellation);
    // Also covers a 200 answer with an empty body, which is not parsed and adds no error of its
    // own.
    if (answer.empty()) return {};
    // A transfer broken off part way (a time-out, a lost connection) is told as what it
    // was, not as the bad answer its first part makes.
    const std::string transferError = errorText;
    OwnedCertificateSet found = ParseRepositoryAnswer(answer, errorText, filter);
    if (!transferError.empty()) errorText = transferError;
    return found;
}

OwnedCertificateSet QueryRepository(const std::string& body, std::string& errorText,
                                    const Cancellation* cancellation, RenewalFilter* filter) {
    const std::unique_ptr<IHttpTransport> transport = CreateCurlHttpTransport();
    return QueryRepository(body, errorText, *transport, cancellation, filter);
}
