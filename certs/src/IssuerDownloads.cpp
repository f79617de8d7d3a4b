#include "certs/IssuerDownloads.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "IssuerFile.h"
#include "certs/RepositoryQuery.h"
#include "common/DisplayText.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "platform/EventLog.h"

namespace {

struct AuthorityInfoAccessDeleter {
    void operator()(AUTHORITY_INFO_ACCESS* access) const { AUTHORITY_INFO_ACCESS_free(access); }
};
using AuthorityInfoAccessPtr = std::unique_ptr<AUTHORITY_INFO_ACCESS, AuthorityInfoAccessDeleter>;

// A certificate may carry an address of any length: the event shows enough to recognise it.
constexpr std::size_t kMaxShownUrlBytes = 200;

// The address as an event shows it: no user name or password, nothing that could drive a
// terminal or split the line, and not longer than an event line should be.
std::string ShownUrl(std::string_view url) {
    std::string shown = WithoutCredentials(url);
    if (shown.size() > kMaxShownUrlBytes) {
        shown.resize(kMaxShownUrlBytes);
        shown += "...";
    }
    return VtrCommon::EscapeControlCharacters(shown);
}

void ReportDownload(std::string_view url, const std::string& outcome) {
    ReportEvent(EVENTLOG_INFORMATION_TYPE,
                VtrCommon::FormatText("Issuer certificate download from %s: %s",
                                      ShownUrl(url).c_str(), outcome.c_str()));
}

std::string CountText(std::size_t count) {
    return VtrCommon::FormatText(count == 1 ? "%zu certificate" : "%zu certificates", count);
}

// What a response that brought no certificate comes to, in a few words.
std::string FailureText(const HttpResponse& response, const IssuerDownloadLimits& limits) {
    if (response.cancelled) return "cancelled";
    if (response.tooLarge) {
        return VtrCommon::FormatText("larger than %zu bytes, not read", limits.maxBytes);
    }
    if (response.failure == HttpFailure::Timeout) {
        const auto milliseconds = static_cast<long long>(limits.timeout.count());
        return milliseconds % 1000 == 0
                   ? VtrCommon::FormatText("no answer within %lld s", milliseconds / 1000)
                   : VtrCommon::FormatText("no answer within %lld ms", milliseconds);
    }
    if (response.headReceived && response.statusCode != 200) {
        return VtrCommon::FormatText("HTTP status %ld", response.statusCode);
    }
    if (response.errorNumber != 0 || !response.errorText.empty()) {
        // The library's text may quote what the server sent.
        return "failed: " + VtrCommon::EscapeControlCharacters(response.errorText);
    }
    if (!response.headReceived) return "failed: no answer";
    return "no certificate in the answer (neither DER, PKCS#7 nor PEM)";
}

HttpRequest BuildRequest(const std::string& url, const IssuerDownloadLimits& limits,
                         const Cancellation* cancellation) {
    HttpRequest request;
    request.url = url;
    request.userAgent = kRepositoryUserAgent;
    request.extraTrustAnchorsFile = Settings::ExtraCaFile();
    request.maxBodyBytes = limits.maxBytes;
    request.continueAfterHead = [](const HttpResponse& head) { return head.statusCode == 200; };
    request.connectTimeout = limits.timeout;
    request.deadline = limits.timeout;
    request.cancellation = cancellation;
    return request;
}

void AddWithoutRepeats(std::vector<X509*>& issuers, X509* certificate) {
    const bool known = std::any_of(issuers.begin(), issuers.end(),
                                   [&](X509* other) { return X509_cmp(other, certificate) == 0; });
    if (!known) issuers.push_back(certificate);
}

}  // namespace

std::vector<std::string> CaIssuersUrls(X509* certificate) {
    std::vector<std::string> urls;
    if (certificate == nullptr) return urls;
    const AuthorityInfoAccessPtr access(static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(certificate, NID_info_access, nullptr, nullptr)));
    ERR_clear_error();
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        if (OBJ_obj2nid(description->method) != NID_ad_ca_issuers ||
            description->location->type != GEN_URI) {
            continue;
        }
        const ASN1_IA5STRING* uri = description->location->d.uniformResourceIdentifier;
        const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                    static_cast<std::size_t>(ASN1_STRING_length(uri)));
        // An address cut short by a zero byte would be fetched as another address.
        if (text.empty() || text.find('\0') != std::string_view::npos) continue;
        urls.emplace_back(text);
    }
    return urls;
}

IssuerDownloads::IssuerDownloads(IssuerDownloadLimits limits, const Cancellation* cancellation)
    : ownedTransport_(CreateCurlHttpTransport()),
      transport_(*ownedTransport_),
      limits_(limits),
      cancellation_(cancellation) {}

IssuerDownloads::IssuerDownloads(IHttpTransport& transport, IssuerDownloadLimits limits,
                                 const Cancellation* cancellation)
    : transport_(transport), limits_(limits), cancellation_(cancellation) {}

IssuerDownloads::~IssuerDownloads() = default;

std::size_t IssuerDownloads::FetchCount() const {
    const std::lock_guard lock(mutex_);
    return fetches_;
}

std::vector<X509*> IssuerDownloads::IssuersOf(X509* certificate) {
    std::vector<X509*> issuers;
    const std::lock_guard lock(mutex_);
    for (const std::string& url : CaIssuersUrls(certificate)) {
        for (const X509Ptr& issuer : Download(url)) AddWithoutRepeats(issuers, issuer.get());
    }
    return issuers;
}

// Called with the lock held. Each address is settled once, whatever came of it, so that it
// leaves one event and costs at most one fetch in the run.
const IssuerDownloads::Certificates& IssuerDownloads::Download(const std::string& url) {
    const auto known = byUrl_.find(url);
    if (known != byUrl_.end()) return known->second;
    Certificates& certificates = byUrl_[url];

    if (!IsHttpUrl(url)) {
        ReportDownload(url, "not fetched: only http and https addresses are");
        return certificates;
    }
    if (fetches_ >= limits_.maxFetches) {
        ReportDownload(url, VtrCommon::FormatText("not fetched: %zu downloads were made already",
                                                  limits_.maxFetches));
        return certificates;
    }
    if (cancellation_ != nullptr && cancellation_->Requested()) {
        ReportDownload(url, "not fetched: cancelled");
        return certificates;
    }

    ++fetches_;
    const HttpResponse response = transport_.Get(BuildRequest(url, limits_, cancellation_));
    const bool complete = response.headReceived && response.statusCode == 200 &&
                          !response.tooLarge && !response.cancelled && response.errorNumber == 0;
    if (complete) certificates = DecodeIssuerFile(response.body);
    if (certificates.empty()) {
        ReportDownload(url, FailureText(response, limits_));
    } else {
        ReportDownload(url, CountText(certificates.size()));
    }
    return certificates;
}

std::function<std::vector<X509*>(X509* certificate)> AsIssuerFetch(IssuerDownloads& downloads) {
    return [&downloads](X509* certificate) { return downloads.IssuersOf(certificate); };
}
