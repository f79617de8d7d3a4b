// The repository query over a scripted transport: what it asks of the transport, and how it
// maps each outcome of the exchange.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "EventCapture.h"
#include "RepoTestHelpers.h"
#include "certs/RepositoryQuery.h"
#include "common/StringTable.h"
#include "support/ScriptedTransport.h"
#include "support/TempDir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

HttpResponse Answer(long status, std::optional<std::string> contentType, std::string body = "") {
    HttpResponse response;
    // Marks the head as arrived. A default HttpResponse lacks this mark and is reported as having
    // no status code at all.
    response.headReceived = true;
    response.statusCode = status;
    response.contentType = std::move(contentType);
    response.body = std::move(body);
    return response;
}

class RepositoryQueryFakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Values left in the environment by the shell or an earlier test would change the address
        // or the trust anchors.
        unsetenv("CERTREFRESH_REPOSITORY_URL");
        unsetenv("CERTREFRESH_CA_FILE");
    }
    TestSupport::TempDir dir_{"certrefresh-repo-fake"};
    // Declared after dir_, because members are built in order and the log's path lies inside that
    // folder.
    EventCapture events_{dir_ / "events.log"};
};

TEST_F(RepositoryQueryFakeTest, TheRequestAsHandedToTheTransport) {
    setenv("CERTREFRESH_CA_FILE", "/some/anchors.pem", 1);
    ScriptedTransport transport(Answer(200, "application/json", R"({"certificates":[]})"));
    std::string errorText;
    QueryRepository("revocationStatus=VALID&subjectKeyIdentifier[]=00ff", errorText, transport);
    ASSERT_EQ(transport.requests.size(), 1u);
    const HttpRequest& request = transport.requests[0];
    // Only the scheme and the path are pinned down; the built-in host between them is left open.
    EXPECT_THAT(request.url, ::testing::StartsWith("https://"));
    EXPECT_THAT(request.url,
                ::testing::EndsWith("/razavevozedtar/certsearch_json.php?func=search"));
    EXPECT_EQ(request.userAgent, "VeltranoKeysmith/1.5.1.0");
    EXPECT_THAT(request.headers, ElementsAre("Content-Type: application/x-www-form-urlencoded"));
    EXPECT_EQ(request.body, "revocationStatus=VALID&subjectKeyIdentifier[]=00ff");
    EXPECT_EQ(request.extraTrustAnchorsFile, "/some/anchors.pem");
    // 64 MiB, or 67,108,864 bytes. The transport is handed this limit and reports a breach through
    // tooLarge, which ATooLargeAnswer plays back.
    EXPECT_EQ(request.maxBodyBytes, 64u * 1024 * 1024);

    // The body is read only after a usable head.
    ASSERT_TRUE(request.continueAfterHead);
    // The callback sees the head alone, so these answers have no body. Status 200 and the exact
    // type are both needed: a charset parameter is enough for a refusal, and so is a missing type.
    EXPECT_TRUE(request.continueAfterHead(Answer(200, "application/json")));
    EXPECT_FALSE(request.continueAfterHead(Answer(404, "application/json")));
    EXPECT_FALSE(request.continueAfterHead(Answer(200, "application/json; charset=utf-8")));
    EXPECT_FALSE(request.continueAfterHead(Answer(200, std::nullopt)));
}

TEST_F(RepositoryQueryFakeTest, NothingSetUpIsSilent) {
    HttpResponse response;
    // A failed set-up leaves neither an error text nor an event, so from the outside it looks the
    // same as an answer without certificates.
    response.setupFailed = true;
    ScriptedTransport transport(response);
    std::string errorText;
    EXPECT_TRUE(QueryRepository("revocationStatus=VALID", errorText, transport).empty());
    EXPECT_EQ(errorText, "");
    EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(RepositoryQueryFakeTest, NoStatusWithoutATransferError) {
    // No head, no transfer error and no set-up failure: what is left is reported as a bad
    // response, string 312.
    ScriptedTransport transport(HttpResponse{});
    std::string errorText;
    EXPECT_TRUE(QueryRepository("revocationStatus=VALID", errorText, transport).empty());
    EXPECT_EQ(errorText, VtrCommon::LoadString(312));
    EXPECT_THAT(events_.Events(), ElementsAre(Error("Failed to query status code!")));
}

TEST_F(RepositoryQueryFakeTest, ATransferErrorBeforeTheHead) {
    HttpResponse response;
    // 28 is libcurl's number for a time-out. It goes into the event, while the person reads the
    // time-out sentence with the library's reason after "Details:".
    response.errorNumber = 28;
    response.errorText = "Operation too slow.";
    response.failure = HttpFailure::Timeout;
    ScriptedTransport transport(response);
    std::string errorText;
    EXPECT_TRUE(QueryRepository("revocationStatus=VALID", errorText, transport).empty());
    EXPECT_EQ(errorText, "The certificate repository " + GetRepositoryUrl() +
                             " did not answer in time. Try again later.\nDetails: Operation too "
                             "slow.");
    EXPECT_THAT(events_.Events(), ElementsAre(Error("HTTP error: 28 for " + GetRepositoryUrl() +
                                                    ": Operation too slow.")));
}

// A time-out after part of the answer arrived is told as a time-out, in both languages, not
// as the bad answer its first part makes.
TEST_F(RepositoryQueryFakeTest, ATimeOutAfterPartOfTheAnswer) {
    const struct {
        VtrCommon::Language language;
        std::string text;
    } cases[] = {
        {VtrCommon::Language::English, "The certificate repository " + GetRepositoryUrl() +
                                           " did not answer in time. Try again later."},
        {VtrCommon::Language::Hungarian, "A kiadói tanúsítványtár (" + GetRepositoryUrl() +
                                             ") nem válaszolt időben. Próbálja újra később."},
    };
    // Each round builds a fresh response, so the two languages differ in nothing but the wording.
    for (const auto& c : cases) {
        VtrCommon::SetLanguage(c.language);
        HttpResponse response = Answer(200, "application/json");
        // Status and type are good and the JSON is broken off, so judging the body alone would
        // give the bad response text. The recorded failure has to win over it.
        response.body = "{\"certificates\": [";
        response.errorNumber = 28;
        response.errorText = "Operation timed out";
        response.failure = HttpFailure::Timeout;
        ScriptedTransport transport(response);
        std::string errorText;
        EXPECT_TRUE(QueryRepository("revocationStatus=VALID", errorText, transport).empty());
        // Only the first line is compared, since the library's reason follows after the line
        // break. Without a break, find gives npos and substr takes the whole text.
        EXPECT_EQ(errorText.substr(0, errorText.find('\n')), c.text);
    }
    // The language is not part of the fixture: left on Hungarian, it would reach later tests in
    // the same process that compare English texts.
    VtrCommon::SetLanguage(VtrCommon::Language::English);
}

TEST_F(RepositoryQueryFakeTest, ATooLargeAnswer) {
    HttpResponse response = Answer(200, "application/json");
    // The head is a good one and the body is empty, which alone would pass as an answer without
    // certificates; the flag makes it an error.
    response.tooLarge = true;
    ScriptedTransport transport(response);
    std::string errorText;
    EXPECT_TRUE(QueryRepository("revocationStatus=VALID", errorText, transport).empty());
    EXPECT_EQ(errorText, VtrCommon::LoadString(312));
    EXPECT_THAT(events_.Events(), ElementsAre(Error("Response is too large!")));
}

TEST_F(RepositoryQueryFakeTest, TheHungarianBadResponseText) {
    VtrCommon::SetLanguage(VtrCommon::Language::Hungarian);
    // A wrong type under status 200 gives the general text without an address; the type itself is
    // named only in the event.
    ScriptedTransport transport(Answer(200, "text/html"));
    std::string errorText;
    EXPECT_TRUE(QueryRepository("revocationStatus=VALID", errorText, transport).empty());
    EXPECT_EQ(errorText, "A kiszolgáló válasza hibás.");
    // Checked before the second query runs, so the one expected event belongs to the first.
    EXPECT_THAT(events_.Events(), ElementsAre(Error("Bad content type: text/html")));

    // The type is as wrong as before, but the status is judged first: the text names 503 and the
    // address, and says nothing of the type.
    ScriptedTransport unavailable(Answer(503, "text/html"));
    // Emptied so that the text of the first query can't be mistaken for that of the second.
    errorText.clear();
    EXPECT_TRUE(QueryRepository("revocationStatus=VALID", errorText, unavailable).empty());
    EXPECT_EQ(errorText, "A kiadói tanúsítványtár (" + GetRepositoryUrl() +
                             ") a(z) 503 HTTP-állapotkóddal válaszolt.");
    VtrCommon::SetLanguage(VtrCommon::Language::English);
}

// A value of CERTREFRESH_REPOSITORY_URL and the full address that must come of it.
struct UrlCase {
    const char* configured;
    const char* expected;
};

class RepositoryUrlTest : public ::testing::TestWithParam<UrlCase> {};

// A bare host, with or without a closing slash, gets the standard path and query with a single
// slash between. An address that has its own path is used as it stands, query included.
TEST_P(RepositoryUrlTest, FromTheEnvironment) {
    setenv("CERTREFRESH_REPOSITORY_URL", GetParam().configured, 1);
    EXPECT_EQ(GetRepositoryUrl(), GetParam().expected);
    // The cases may share one process with other tests, which would otherwise go on using this
    // address.
    unsetenv("CERTREFRESH_REPOSITORY_URL");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RepositoryUrlTest,
    ::testing::Values(
        UrlCase{"https://127.0.0.1:8443",
                "https://127.0.0.1:8443/razavevozedtar/certsearch_json.php?func=search"},
        UrlCase{"https://staging.example/",
                "https://staging.example/razavevozedtar/certsearch_json.php?func=search"},
        UrlCase{"https://staging.example/other/search.php?x=1",
                "https://staging.example/other/search.php?x=1"}));

TEST(RepositoryUrl, TheBuiltInHostOnPort443) {
    unsetenv("CERTREFRESH_REPOSITORY_URL");
    const std::string url = GetRepositoryUrl();
    // The class for the host has no colon, so an address with an explicit port would not match.
    // Without one, https means port 443.
    EXPECT_THAT(url, ::testing::MatchesRegex(
                         "https://[a-z0-9.-]+/razavevozedtar/certsearch_json\\.php\\?func=search"));
}

}  // namespace
