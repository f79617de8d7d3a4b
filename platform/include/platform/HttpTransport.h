#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Cancellation.h"

// One HTTPS exchange: a POST and its answer. The interface keeps the callers free of the
// HTTP library, and lets tests put a scripted transport in place of the network.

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
    std::string url;  // "https://host[:port]/path?query"
    std::string userAgent;
    // Header lines added to the request, "Name: value".
    std::vector<std::string> headers;
    // Sent as it is, every byte, without a terminating zero.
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
};

// The transport over libcurl: HTTPS only, full peer and host name verification, no cookies,
// no redirects followed, proxies from the usual environment variables.
std::unique_ptr<IHttpTransport> CreateCurlHttpTransport();
