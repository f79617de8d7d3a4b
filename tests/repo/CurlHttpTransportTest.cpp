// The libcurl transport on its own, against the local HTTPS server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "RepoTestHelpers.h"
#include "platform/HttpTransport.h"
#include "support/RepoServer.h"
#include "support/TempDir.h"

using namespace TestSupport;

namespace {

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
        request.extraTrustAnchorsFile = pki_.caFile.string();
        return request;
    }

    TempDir dir_{"certrefresh-transport"};
    ServerPki pki_ = MakeServerPki(dir_.path(), "trusted", "Transport Test CA", 0);
    std::unique_ptr<RepoServer> server_;
    std::unique_ptr<IHttpTransport> transport_ = CreateCurlHttpTransport();
};

TEST_F(CurlHttpTransportTest, StatusContentTypeAndBodyAsSent) {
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
    EXPECT_EQ(response.contentType, std::nullopt);
    EXPECT_EQ(response.body, "x");
}

TEST_F(CurlHttpTransportTest, TheBodyIsSkippedWhenTheCallerSaysSo) {
    Serve({{.status = 404, .body = std::string(100000, 'x')}});
    HttpRequest request = Request();
    long seenStatus = 0;
    request.continueAfterHead = [&](const HttpResponse& head) {
        seenStatus = head.statusCode;
        return false;
    };
    const HttpResponse response = transport_->Post(request);
    EXPECT_EQ(seenStatus, 404);
    EXPECT_TRUE(response.headReceived);
    EXPECT_TRUE(response.bodySkipped);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.errorNumber, 0);
}

TEST_F(CurlHttpTransportTest, ABodyUpToTheLimitIsRead) {
    Serve({{.body = std::string(5000, 'y')}});
    HttpRequest request = Request();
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
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.errorNumber, 0);
}

TEST_F(CurlHttpTransportTest, ABrokenTransferKeepsWhatArrived) {
    Serve({{.body = std::string(3000, 'z'), .cutAfter = 1000}});
    const HttpResponse response = transport_->Post(Request());
    EXPECT_TRUE(response.headReceived);
    EXPECT_EQ(response.body, std::string(1000, 'z'));
    EXPECT_NE(response.errorNumber, 0);
    EXPECT_NE(response.errorText, "");
}

}  // namespace
