// The libcurl transport on its own, against the local HTTPS server (and a plain HTTP one for
// GET).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RepoTestHelpers.h"
#include "platform/HttpTransport.h"
#include "support/RepoServer.h"
#include "support/TempDir.h"

using namespace TestSupport;

namespace {

// Sends requests through the transport that CreateCurlHttpTransport returns to scripted local
// servers and compares the HttpResponse it fills in with what was scripted. A test first calls
// Serve with its answers, then builds a request from that server's address, then calls Post or
// Get; the address is known only once the server runs, so this order is fixed. The POST fixture
// holds one server and trusts its authority through the request. The GET fixture can hold a plain
// and a TLS server side by side, and its tests also read the requests the servers recorded, to
// show what was sent and what was not.
class CurlHttpTransportTest : public ::testing::Test {
  protected:
    void SetUp() override { BypassProxies(); }

    void Serve(const std::vector<ScriptedAnswer>& answers) {
        RepoServerOptions options;
        options.folder = dir_.path();
        options.pki = pki_;
        options.responsesJson = ToResponsesJson(answers);
        server_ = std::make_unique<RepoServer>(options);
    }

    HttpRequest Request() const {
        HttpRequest request;
        request.url = server_->BaseUrl() + "/search";
        request.userAgent = "TransportTest/1.0";
        request.body = "a=1";
        // The server's certificate comes from an authority made for the test, so the request has
        // to name that authority's file for the handshake to succeed.
        request.extraTrustAnchorsFile = pki_.caFile.string();
        return request;
    }

    // The order of these members matters: pki_ is created inside dir_, and as destruction runs
    // backwards the server is gone before its folder is.
    TempDir dir_{"certrefresh-transport"};
    ServerPki pki_ = MakeServerPki(dir_.path(), "trusted", "Transport Test CA", 0);
    std::unique_ptr<RepoServer> server_;
    std::unique_ptr<IHttpTransport> transport_ = CreateCurlHttpTransport();
};

TEST_F(CurlHttpTransportTest, StatusContentTypeAndBodyAsSent) {
    // A status other than 200 and the capital C in Charset show that both values are passed on as
    // sent, neither replaced by a default nor normalised.
    Serve({{.status = 201, .contentType = "application/json;Charset=UTF-8", .body = "0123456789"}});
    const HttpResponse response = transport_->Post(Request());
    EXPECT_FALSE(response.setupFailed);
    EXPECT_TRUE(response.headReceived);
    EXPECT_EQ(response.statusCode, 201);
    EXPECT_EQ(response.contentType, "application/json;Charset=UTF-8");
    EXPECT_EQ(response.body, "0123456789");
    EXPECT_FALSE(response.bodySkipped);
    EXPECT_FALSE(response.tooLarge);
    EXPECT_EQ(response.errorNumber, 0);
    EXPECT_EQ(response.errorText, "");
}

TEST_F(CurlHttpTransportTest, NoContentTypeHeader) {
    Serve({{.contentType = std::nullopt, .body = "x"}});
    const HttpResponse response = transport_->Post(Request());
    EXPECT_TRUE(response.headReceived);
    // An absent header is reported as nullopt, which a caller can tell from a header with an empty
    // value.
    EXPECT_EQ(response.contentType, std::nullopt);
    EXPECT_EQ(response.body, "x");
}

TEST_F(CurlHttpTransportTest, TheBodyIsSkippedWhenTheCallerSaysSo) {
    Serve({{.status = 404, .body = std::string(100000, 'x')}});
    HttpRequest request = Request();
    // Starts at 0 so that the check for 404 fails if the callback is not called at all.
    long seenStatus = 0;
    // The callback gets the response with its status already set and before the body is read;
    // returning false ends the exchange there.
    request.continueAfterHead = [&](const HttpResponse& head) {
        seenStatus = head.statusCode;
        return false;
    };
    const HttpResponse response = transport_->Post(request);
    EXPECT_EQ(seenStatus, 404);
    EXPECT_TRUE(response.headReceived);
    EXPECT_TRUE(response.bodySkipped);
    EXPECT_EQ(response.body, "");
    // Stopping at the caller's wish is not a transfer error, so bodySkipped is the only sign that
    // the body is missing.
    EXPECT_EQ(response.errorNumber, 0);
}

TEST_F(CurlHttpTransportTest, ABodyUpToTheLimitIsRead) {
    Serve({{.body = std::string(5000, 'y')}});
    HttpRequest request = Request();
    // The limit is inclusive: 5000 bytes against a limit of 5000 are read in full, and the next
    // test sends 5001 to cross it by one.
    request.maxBodyBytes = 5000;
    const HttpResponse response = transport_->Post(request);
    EXPECT_FALSE(response.tooLarge);
    EXPECT_EQ(response.body.size(), 5000u);
    EXPECT_EQ(response.errorNumber, 0);
}

TEST_F(CurlHttpTransportTest, ABodyOverTheLimitIsDropped) {
    Serve({{.body = std::string(5001, 'y')}});
    HttpRequest request = Request();
    request.maxBodyBytes = 5000;
    const HttpResponse response = transport_->Post(request);
    EXPECT_TRUE(response.tooLarge);
    // The 5000 bytes that would have fitted are not handed over either, so a caller can't mistake
    // the beginning of a large body for the whole.
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.errorNumber, 0);
}

TEST_F(CurlHttpTransportTest, ABrokenTransferKeepsWhatArrived) {
    // The server stops after 1000 of the 3000 bytes. Unlike a body over the limit, the part that
    // arrived is kept, so a caller has to look at errorNumber before taking the body as complete.
    Serve({{.body = std::string(3000, 'z'), .cutAfter = 1000}});
    const HttpResponse response = transport_->Post(Request());
    EXPECT_TRUE(response.headReceived);
    EXPECT_EQ(response.body, std::string(1000, 'z'));
    EXPECT_NE(response.errorNumber, 0);
    EXPECT_NE(response.errorText, "");
}

// GET: the same transport, also over plain HTTP, for a file an issuer publishes.
class CurlHttpGetTest : public ::testing::Test {
  protected:
    void SetUp() override { BypassProxies(); }

    // The two kinds of server get separate folders, so one of each can run in a test. The returned
    // reference stays valid when another server is added, because the vector holds pointers and
    // moves only those.
    RepoServer& Serve(std::vector<ScriptedAnswer> answers, bool plain) {
        RepoServerOptions options;
        options.folder = dir_ / (plain ? "plain" : "tls");
        std::filesystem::create_directory(options.folder);
        options.pki = pki_;
        options.plainHttp = plain;
        options.responsesJson = ToResponsesJson(answers);
        servers_.push_back(std::make_unique<RepoServer>(options));
        return *servers_.back();
    }

    // Sets no extra trust anchors; a request meant to succeed against the TLS server has to add
    // them itself.
    static HttpRequest Get(const std::string& url) {
        HttpRequest request;
        request.url = url;
        request.userAgent = "TransportTest/1.0";
        return request;
    }

    TempDir dir_{"certrefresh-transport-get"};
    ServerPki pki_ = MakeServerPki(dir_.path(), "trusted", "Transport Test CA", 0);
    std::vector<std::unique_ptr<RepoServer>> servers_;
    std::unique_ptr<IHttpTransport> transport_ = CreateCurlHttpTransport();
};

TEST_F(CurlHttpGetTest, PlainHttpAndVerifiedHttpsBothAnswer) {
    RepoServer& plain = Serve({{.contentType = "application/pkix-cert", .body = "plain"}}, true);
    RepoServer& tls = Serve({{.contentType = "application/pkix-cert", .body = "tls"}}, false);

    const HttpResponse overHttp = transport_->Get(Get(plain.BaseUrl() + "/ca.cer"));
    EXPECT_EQ(overHttp.statusCode, 200);
    EXPECT_EQ(overHttp.body, "plain");
    EXPECT_EQ(overHttp.errorNumber, 0) << overHttp.errorText;

    HttpRequest trusted = Get(tls.BaseUrl() + "/ca.p7c");
    trusted.extraTrustAnchorsFile = pki_.caFile.string();
    const HttpResponse overHttps = transport_->Get(trusted);
    EXPECT_EQ(overHttps.statusCode, 200);
    EXPECT_EQ(overHttps.body, "tls");

    // Without the server's authority among the anchors the TLS peer is not accepted.
    const HttpResponse untrusted = transport_->Get(Get(tls.BaseUrl() + "/ca.p7c"));
    EXPECT_FALSE(untrusted.headReceived);
    EXPECT_EQ(untrusted.failure, HttpFailure::TlsVerification);

    const std::vector<RecordedRequest> requests = plain.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "GET /ca.cer HTTP/1.0");
    EXPECT_EQ(requests[0].body, "");
    // Two GETs were made to this server but one is recorded: the untrusted one ended in the
    // handshake, before a request was sent.
    ASSERT_EQ(tls.Requests().size(), 1u);
    EXPECT_EQ(tls.Requests()[0].method, "GET");
}

TEST_F(CurlHttpGetTest, ARedirectIsNotFollowed) {
    // The second answer is what a followed redirect would bring: status 200, the body "moved" and
    // a second recorded request. Status 302 and a single request therefore show that the transport
    // stopped at the first answer.
    RepoServer& server =
        Serve({{.status = 302, .headers = {{"Location", "/elsewhere"}}}, {.body = "moved"}}, true);
    const HttpResponse response = transport_->Get(Get(server.BaseUrl() + "/ca.cer"));
    EXPECT_EQ(response.statusCode, 302);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CurlHttpGetTest, OtherSchemesAreRefusedWithoutARequest) {
    RepoServer& server = Serve({{.body = "x"}}, true);
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    // Besides other schemes the list has addresses without one, an empty address, and "httpx",
    // which a comparison of only the first four letters would let through. Those with a host carry
    // the live server's port, so an HTTP request sent for one of them would be recorded.
    for (const std::string& url :
         {"ftp://" + hostPort + "/ca.cer", "ldap://" + hostPort + "/cn=CA?cACertificate",
          "dict://" + hostPort + "/d", "gopher://" + hostPort + "/1", "telnet://" + hostPort,
          std::string("file:///etc/passwd"), "//" + hostPort + "/ca.cer", hostPort + "/ca.cer",
          "httpx://" + hostPort + "/ca.cer", std::string()}) {
        SCOPED_TRACE(url);
        const HttpResponse response = transport_->Get(Get(url));
        EXPECT_FALSE(response.headReceived);
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(response.failure, HttpFailure::Other);
        EXPECT_NE(response.errorText, "");
    }
    EXPECT_TRUE(server.Requests().empty());

    // The scheme is matched in any case, as URLs allow.
    const HttpResponse upper = transport_->Get(Get("HTTP://" + hostPort + "/ca.cer"));
    // This also shows that the server was answering, so the empty request list above is not due to
    // a dead server.
    EXPECT_EQ(upper.statusCode, 200);
}

}  // namespace
