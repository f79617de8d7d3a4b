#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certs/OpenSslPtr.h"
#include "common/Cancellation.h"
#include "platform/HttpTransport.h"

// The certificates of a certificate's issuers, downloaded from the addresses its Authority
// Information Access extension publishes them at (caIssuers). They are untrusted: they may
// complete a certification path, never anchor one.
//
// Whatever the certificates name, the downloads stay bounded: one object serves one run,
// fetches each address at most once (a failed one included) and makes at most
// `maxFetches` fetches in all, each at most `maxBytes` long and `timeout` long. Only http and
// https addresses are fetched. Each address leaves one information event that names it
// (without a user name or password) and says what came of it; nothing here throws for what a
// server or a certificate does.

struct IssuerDownloadLimits {
    std::size_t maxFetches = 3;
    std::size_t maxBytes = 1024 * 1024;
    // For setting up the connection, and again for the whole exchange.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// The caIssuers addresses `certificate` names, in its order, whatever their scheme; empty
// when it names none (or for nullptr). An address with a zero byte in it is left out.
std::vector<std::string> CaIssuersUrls(X509* certificate);

class IssuerDownloads {
  public:
    // Over libcurl, with the proxies of the environment and the repository connection's extra
    // trust anchors (CERTREFRESH_CA_FILE) beside the system's for https addresses.
    explicit IssuerDownloads(IssuerDownloadLimits limits = {},
                             const Cancellation* cancellation = nullptr);
    // Over `transport`, which is borrowed and must outlive this object.
    explicit IssuerDownloads(IHttpTransport& transport, IssuerDownloadLimits limits = {},
                             const Cancellation* cancellation = nullptr);
    ~IssuerDownloads();
    IssuerDownloads(const IssuerDownloads&) = delete;
    IssuerDownloads& operator=(const IssuerDownloads&) = delete;

    // The certificates found at the caIssuers addresses of `certificate` (DER, PKCS#7
    // certs-only in DER, or PEM), without repeats. This object owns them: they stay valid
    // while it lives. Empty when there is none, nothing could be fetched, or the fetches
    // are used up. Safe to call from several threads.
    std::vector<X509*> IssuersOf(X509* certificate);

    // The fetches made so far (requests sent), at most `maxFetches`.
    std::size_t FetchCount() const;

  private:
    // What one address gave: its certificates, or none (failed, refused or not fetched).
    using Certificates = std::vector<X509Ptr>;
    const Certificates& Download(const std::string& url);

    std::unique_ptr<IHttpTransport> ownedTransport_;
    IHttpTransport& transport_;
    IssuerDownloadLimits limits_;
    const Cancellation* cancellation_;
    mutable std::mutex mutex_;
    std::map<std::string, Certificates> byUrl_;
    std::size_t fetches_ = 0;
};

// `downloads` as the function a path validation asks for issuer certificates; the
// function borrows `downloads`, which must outlive it.
std::function<std::vector<X509*>(X509* certificate)> AsIssuerFetch(IssuerDownloads& downloads);
