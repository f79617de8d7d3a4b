#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Cancellation.h"

// One HTTP exchange and its answer: a POST over TLS (the repository's search), or a GET of a
// published file over HTTP or HTTPS (a certificate an issuer publishes). The interface keeps
// the callers free of the HTTP library, and lets tests put a scripted transport in place of
// the network.

struct HttpResponse;

// What kind of transfer failure ended an exchange, for a message that says what to do.
enum class HttpFailure {
    None,
    Connect,          // the server could not be reached (name, route, refused connection)
    Timeout,          // no connection or no complete answer in time
    TlsVerification,  // the server's certificate or host name could not be verified
    Other
};

struct HttpRequest {
    std::string url;  // "https://host[:port]/path?query" ("http://..." too for a GET)
    std::string userAgent;
    // Header lines added to the request, "Name: value".
    std::vector<std::string> headers;
    // Sent as it is, every byte, without a terminating zero (a POST's only).
    std::string body;
    // A PEM bundle of trust anchors accepted besides the system's; empty for none.
    std::string extraTrustAnchorsFile;
    // The largest body read; a longer one ends the transfer with `tooLarge`. 0: no limit.
    std::size_t maxBodyBytes = 0;
    // Asked once the status line and headers are in; false ends the exchange without
    // reading the body (`bodySkipped`). Unset: the body is always read.
    std::function<bool(const HttpResponse& head)> continueAfterHead;
    // Setting up the connection (TCP and TLS) may take this long, the whole exchange this
    // long; then it ends as a transfer failure. A server that never finishes the handshake
    // or trickles its answer cannot hold the caller for longer.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds deadline = std::chrono::seconds(120);
    // When set, a request to cancel ends the exchange within a second (`cancelled`).
    const Cancellation* cancellation = nullptr;
};

struct HttpResponse {
    // Nothing could be set up, so nothing was sent (no handle from the library).
    bool setupFailed = false;
    // The final status line and all header lines arrived.
    bool headReceived = false;
    long statusCode = 0;
    // The Content-Type header exactly as the server sent it; unset when there was none.
    std::optional<std::string> contentType;
    // The body as far as it was received (also after a transfer failure).
    std::string body;
    bool bodySkipped = false;
    // The body went past `maxBodyBytes`; what was received has been dropped.
    bool tooLarge = false;
    // The exchange was given up on request; nothing else in the response counts.
    bool cancelled = false;
    // The transfer failure: the library's error number (0: none) and its message for it.
    int errorNumber = 0;
    std::string errorText;
    HttpFailure failure = HttpFailure::None;
};

class IHttpTransport {
  public:
    virtual ~IHttpTransport() = default;

    // Sends one HTTP/1.0 POST over TLS and collects the answer. Never throws for network,
    // TLS or HTTP failures: they come back in the response.
    virtual HttpResponse Post(const HttpRequest& request) = 0;

    // Sends one HTTP/1.0 GET of an "http://" or "https://" address (IsHttpUrl) and collects
    // the answer; `body` is not sent. Any other address is refused before anything is sent
    // (`failure` Other, `errorText` says why). Never throws, like Post. A transport that only
    // posts (a scripted one) keeps this default, which refuses every GET without a request.
    virtual HttpResponse Get(const HttpRequest& request);
};

// Whether `url` (as a certificate or a setting gives it) starts with "http://" or
// "https://", the scheme in any case: the only addresses a GET may fetch. A file, an LDAP
// directory or any other scheme a certificate names is never opened.
bool IsHttpUrl(std::string_view url);

// The transport over libcurl: full peer and host name verification, no cookies, no redirects
// followed, proxies from the usual environment variables. POST goes over HTTPS only; GET
// over HTTP or HTTPS.
std::unique_ptr<IHttpTransport> CreateCurlHttpTransport();
