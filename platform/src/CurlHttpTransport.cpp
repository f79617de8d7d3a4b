#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/HttpTransport.h"
#include "platform/InputFile.h"

namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A stalled server would otherwise block the caller for ever: libcurl has no read
// time-out of its own. Less than one byte per second for a minute ends the transfer.
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr long kLowSpeedSeconds = 60;

void InitialiseCurlOnce() {
    // curl_global_init is not thread-safe; a function-local static runs it exactly once.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

// What the callbacks of one transfer share.
struct Exchange {
    const HttpRequest& request;
    HttpResponse& response;
    CURL* handle;
};

bool IsEndOfHead(std::string_view line) {
    return line == "\r\n" || line == "\n";
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    if (!IsEndOfHead(std::string_view(data, length))) return length;

    HttpResponse& response = exchange.response;
    long status = 0;
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;  // an interim answer; the real one follows

    response.headReceived = true;
    response.statusCode = status;
    const char* contentType = nullptr;
    // The library's pointer dies with the handle: keep a copy.
    if (curl_easy_getinfo(exchange.handle, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK &&
        contentType != nullptr) {
        response.contentType = contentType;
    }
    if (exchange.request.continueAfterHead && !exchange.request.continueAfterHead(response)) {
        response.bodySkipped = true;
        return 0;  // ends the transfer before any of the body is taken
    }
    return length;
}

size_t OnBodyData(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    HttpResponse& response = exchange.response;
    const size_t limit = exchange.request.maxBodyBytes;
    if (limit != 0 && length > limit - response.body.size()) {
        response.tooLarge = true;
        return 0;  // ends the transfer
    }
    response.body.append(data, length);
    return length;
}

constexpr std::size_t kMaxExtraTrustAnchorBytes = 16 * 1024 * 1024;

// CURLOPT_CAINFO_BLOB replaces the library's default bundle file, so the system bundle is
// read and the extra anchors are added to it; the default certificate folder stays in use.
bool SetTrustAnchors(CURL* handle, const std::string& extraFile, HttpResponse& response) {
    // Named in the environment, so opened like every other input: a regular file only,
    // without waiting, and bounded.
    std::string problem;
    const std::optional<std::string> extra =
        ReadInputFile(extraFile, InputKind::RegularFile, kMaxExtraTrustAnchorBytes, problem);
    if (!extra) {
        response.errorNumber = CURLE_SSL_CACERT_BADFILE;
        response.errorText =
            std::string(curl_easy_strerror(CURLE_SSL_CACERT_BADFILE)) + ": " + problem;
        response.failure = HttpFailure::TlsVerification;
        return false;
    }
    std::string bundle;
    const char* systemBundle = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &systemBundle) == CURLE_OK &&
        systemBundle != nullptr) {
        bundle = ReadWholeFile(systemBundle).value_or(std::string());
    }
    bundle += '\n';
    bundle += *extra;
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
    const CURLcode set = curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    if (set != CURLE_OK) {
        response.errorNumber = static_cast<int>(set);
        response.errorText =
            std::string("cannot set CURLOPT_CAINFO_BLOB: ") + curl_easy_strerror(set);
        return false;
    }
    return true;
}

HttpFailure FailureKind(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return HttpFailure::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailure::Timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpFailure::TlsVerification;
        default:
            return HttpFailure::Other;
    }
}

// Called about once a second, and more often while data moves: a cancel request ends the
// transfer (CURLE_ABORTED_BY_CALLBACK) without waiting for the server.
int OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& exchange = *static_cast<Exchange*>(context);
    const Cancellation* cancellation = exchange.request.cancellation;
    return cancellation != nullptr && cancellation->Requested() ? 1 : 0;
}

// Sets the options of one exchange. Each result is checked: a connection whose protocol,
// peer verification or trust anchors could not be set as asked must not be made at all.
class OptionSetter {
  public:
    explicit OptionSetter(CURL* handle) : handle_(handle) {}

    template <typename Value>
    void Set(CURLoption option, const char* name, Value value) {
        if (failed_ != CURLE_OK) return;
        const CURLcode result = curl_easy_setopt(handle_, option, value);
        if (result == CURLE_OK) return;
        failed_ = result;
        failedName_ = name;
    }

    // False, with the reason in the response, when an option was refused.
    bool AllSet(HttpResponse& response) const {
        if (failed_ == CURLE_OK) return true;
        response.errorNumber = static_cast<int>(failed_);
        response.errorText =
            "cannot set " + std::string(failedName_) + ": " + curl_easy_strerror(failed_);
        response.failure = HttpFailure::Other;
        return false;
    }

  private:
    CURL* handle_;
    CURLcode failed_ = CURLE_OK;
    const char* failedName_ = "";
};

#define SET_OPTION(setter, option, value) (setter).Set(option, #option, value)

// On failure the library leaves the list as it was.
bool AppendHeader(CurlSlistPtr& list, const char* line) {
    curl_slist* extended = curl_slist_append(list.get(), line);
    if (extended == nullptr) return false;
    (void)list.release();
    list.reset(extended);
    return true;
}

// What differs between the two kinds of exchange.
struct Method {
    const char* protocols;  // the schemes the library may use for the address
    bool post;
};
// The repository is asked over TLS only.
constexpr Method kPost{"https", true};
// A published file is fetched where it is published: plain HTTP or HTTPS, TLS verified
// as for the repository.
constexpr Method kGet{"http,https", false};

// The GET of an address that is not http or https: nothing is sent.
HttpResponse RefusedScheme() {
    HttpResponse response;
    response.errorNumber = static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL);
    response.errorText = "only http and https addresses are fetched";
    response.failure = HttpFailure::Other;
    return response;
}

class CurlHttpTransport : public IHttpTransport {
  public:
    HttpResponse Post(const HttpRequest& request) override { return Perform(request, kPost); }

    HttpResponse Get(const HttpRequest& request) override {
        // The library would refuse the other schemes too (CURLOPT_PROTOCOLS_STR); this check
        // keeps the rule in one place for every transport and its callers.
        if (!IsHttpUrl(request.url)) return RefusedScheme();
        return Perform(request, kGet);
    }

  private:
    static HttpResponse Perform(const HttpRequest& request, const Method& method) {
        HttpResponse response;
        InitialiseCurlOnce();
        CurlEasyPtr handle(curl_easy_init());
        if (!handle) {
            response.setupFailed = true;
            return response;
        }
        CURL* curl = handle.get();
        if (!request.extraTrustAnchorsFile.empty() &&
            !SetTrustAnchors(curl, request.extraTrustAnchorsFile, response)) {
            return response;
        }

        // The library's default "Accept: */*" is removed; only the caller's headers go out.
        CurlSlistPtr headers;
        bool headersBuilt = AppendHeader(headers, "Accept:");
        for (const std::string& line : request.headers) {
            headersBuilt = headersBuilt && AppendHeader(headers, line.c_str());
        }
        if (!headersBuilt) {
            response.setupFailed = true;
            return response;
        }

        Exchange exchange{request, response, curl};
        char errorBuffer[CURL_ERROR_SIZE] = {};
        OptionSetter options(curl);
        SET_OPTION(options, CURLOPT_ERRORBUFFER, errorBuffer);
        SET_OPTION(options, CURLOPT_NOSIGNAL, 1L);
        SET_OPTION(options, CURLOPT_URL, request.url.c_str());
        SET_OPTION(options, CURLOPT_PROTOCOLS_STR, method.protocols);
        SET_OPTION(options, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        SET_OPTION(options, CURLOPT_FOLLOWLOCATION, 0L);
        SET_OPTION(options, CURLOPT_SSL_VERIFYPEER, 1L);
        SET_OPTION(options, CURLOPT_SSL_VERIFYHOST, 2L);
        SET_OPTION(options, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        if (method.post) {
            SET_OPTION(options, CURLOPT_POST, 1L);
            SET_OPTION(options, CURLOPT_POSTFIELDS, request.body.data());
            SET_OPTION(options, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
        } else {
            SET_OPTION(options, CURLOPT_HTTPGET, 1L);
        }
        SET_OPTION(options, CURLOPT_USERAGENT, request.userAgent.c_str());
        SET_OPTION(options, CURLOPT_HTTPHEADER, headers.get());
        SET_OPTION(options, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        SET_OPTION(options, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connectTimeout.count()));
        SET_OPTION(options, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
        SET_OPTION(options, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
        SET_OPTION(options, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
        SET_OPTION(options, CURLOPT_HEADERFUNCTION, OnHeaderLine);
        SET_OPTION(options, CURLOPT_HEADERDATA, &exchange);
        SET_OPTION(options, CURLOPT_WRITEFUNCTION, OnBodyData);
        SET_OPTION(options, CURLOPT_WRITEDATA, &exchange);
        SET_OPTION(options, CURLOPT_XFERINFOFUNCTION, OnProgress);
        SET_OPTION(options, CURLOPT_XFERINFODATA, &exchange);
        SET_OPTION(options, CURLOPT_NOPROGRESS, 0L);
        if (!options.AllSet(response)) return response;

        const CURLcode result = curl_easy_perform(curl);
        const bool endedOnPurpose =
            result == CURLE_WRITE_ERROR && (response.bodySkipped || response.tooLarge);
        if (result == CURLE_ABORTED_BY_CALLBACK && request.cancellation != nullptr &&
            request.cancellation->Requested()) {
            response.cancelled = true;
        } else if (result != CURLE_OK && !endedOnPurpose) {
            response.errorNumber = static_cast<int>(result);
            response.errorText = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
            response.failure = FailureKind(result);
        }
        if (response.tooLarge) std::string().swap(response.body);
        return response;
    }
};

}  // namespace

std::unique_ptr<IHttpTransport> CreateCurlHttpTransport() {
    return std::make_unique<CurlHttpTransport>();
}
