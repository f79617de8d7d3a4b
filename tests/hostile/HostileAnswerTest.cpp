// Repository answers and archives made to crash, freeze or flood the program, and servers
// that hold the connection: each ends promptly with the usual message, and a pass writes a
// few events per kind plus one summary with the count.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "HostileTestKit.h"
#include "RepoTestHelpers.h"
#include "certs/Fingerprint.h"
#include "certs/RepositoryQuery.h"
#include "common/StringTable.h"
#include "platform/CappedEvents.h"
#include "platform/HttpTransport.h"
#include "support/ScriptedTransport.h"

using namespace TestSupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string kBadResponse = "error: The server's response is bad.\n";
const std::string kNoCertificates = "message: There are no certificates!\n";

std::string Repeat(const std::string& part, size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i) text += part;
    return text;
}

// {"certificates":[<element>,<element>,...]}
std::string CertificatesOf(const std::string& element, size_t times) {
    std::string elements = Repeat(element + ",", times);
    elements.pop_back();
    return "{\"certificates\":[" + elements + "]}";
}

class HostileAnswerTest : public HostileCliTest {
  protected:
    HostileAnswerTest() : key(GetTestKey(KeyType::Rsa2048, 95)) {
        TestAuthority authority = AcceptedAuthority();
        oldCertificate = IssueUserCertificate(authority, key, "Hostile Answer", 300, 20);
        newCertificate = IssueUserCertificate(authority, key, "Hostile Answer", 1, 700);
        WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), std::nullopt);
    }

    // The answer is served from a file: large bodies stay out of the script.
    void ServeBody(const std::string& body) {
        const std::filesystem::path file = Path("answer-" + std::to_string(++answers_) + ".json");
        std::ofstream(file, std::ios::binary) << body;
        StartScriptedRepository(R"({"status": 200, "content_type": "application/json", )"
                                R"("body_file": )" +
                                JsonQuote(file.string()) + "}");
    }

    Run Renew() { return RunBounded({"--pfx", Path("user.p12").string(), "--dry-run"}); }

    EVP_PKEY* key;
    X509Ptr oldCertificate;
    X509Ptr newCertificate;
    int answers_ = 0;
};

struct AnswerCase {
    const char* name;
    std::string body;
    std::string err;        // the message of the run
    std::string eventType;  // the kind of event the answer causes
    std::string eventText;  // its text
    size_t skipped;         // 0: no summary; otherwise the summary's count
};

}  // namespace

// Nesting far below the size cap, and floods of bad elements: no crash, the usual message,
// at most five events of each kind and one summary.
TEST_F(HostileAnswerTest, HostileAnswersEndWithTheirMessageAndFewEvents) {
    const std::string pem = ToPem(newCertificate.get());
    const AnswerCase cases[] = {
        {"262,144 nested arrays", std::string(262144, '['), kBadResponse, "error",
         "Failed to parse JSON response!", 0},
        {"nested objects inside the array",
         "{\"certificates\":[" + Repeat("{\"a\":", 100000) + "1" + std::string(100000, '}') + "]}",
         kBadResponse, "error", "Failed to parse JSON response!", 0},
        {"deeper than the limit inside an element",
         "{\"certificates\":[{\"PEM\":\"x\",\"more\":" + std::string(40, '[') +
             std::string(40, ']') + "}]}",
         kBadResponse, "error", "Failed to parse JSON response!", 0},
        {"300,000 empty objects", CertificatesOf("{}", 300000), kBadResponse, "error",
         "No 'PEM' member in JSON response!", 299995},
        {"400,000 numbers", CertificatesOf("0", 400000), kBadResponse, "error",
         "No 'PEM' member in JSON response!", 399995},
        {"100,000 numbers as PEM", CertificatesOf("{\"PEM\":1}", 100000), kBadResponse, "error",
         "'PEM' member is not a string in JSON response!", 99995},
        {"100,000 texts without a certificate", CertificatesOf("{\"PEM\":\"x\"}", 100000),
         kNoCertificates, "warning", "Failed to get certificate from JSON!", 99995},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Path("events.log"));
        ServeBody(c.body);

        const Run run = Renew();

        // Nothing to renew has a status of its own; a bad answer stops the run.
        EXPECT_EQ(run.exitCode, c.err == kNoCertificates ? 4 : 1);
        EXPECT_EQ(run.err, c.err);
        const std::vector<std::string> events = EventTexts(c.eventType);
        EXPECT_EQ(EventsStartingWith(c.eventType, c.eventText).size(), c.skipped == 0 ? 1u : 6u)
            << ReadFileText(Path("events.log"));
        if (c.skipped != 0) {
            EXPECT_EQ(events.back(),
                      c.eventText + " (" + GroupThousands(c.skipped) + " more skipped)");
        }
        EXPECT_LT(Events().size(), 20u);
    }
}

// The cap drops only events: a certificate among a flood of bad elements is still found.
TEST_F(HostileAnswerTest, ACertificateAmongAFloodIsStillRenewed) {
    const std::string good = "{\"PEM\":" + JsonQuote(ToPem(newCertificate.get())) + "}";
    ServeBody("{\"certificates\":[" + Repeat("{},", 200000) + good + "," + Repeat("{},", 200000) +
              "{}]}");

    const Run run = Renew();

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, GetCertificateFingerprint(newCertificate.get()))) << run.out;
    std::vector<std::string> expected(5, "No 'PEM' member in JSON response!");
    expected.push_back("No 'PEM' member in JSON response! (399,996 more skipped)");
    EXPECT_EQ(EventsStartingWith("error", "No 'PEM' member in JSON response!"), expected);
}

// An archive of thousands of entries that are not certificates: five warnings and one
// summary instead of one warning each.
TEST_F(HostileAnswerTest, AnArchiveOfBadEntriesWritesFewEvents) {
    const std::filesystem::path entries = Path("entries");
    std::filesystem::create_directories(entries);
    constexpr int kEntries = 3000;
    for (int i = 0; i < kEntries; ++i) {
        std::ofstream(entries / ("e" + std::to_string(i) + ".cer")) << "not a certificate";
    }
    ProcessOptions inEntries;
    inEntries.workingDirectory = entries;
    const ProcessResult zipped =
        RunProcess({"zip", "-q", "-r", Path("bad.zip").string(), "."}, inEntries);
    ASSERT_EQ(zipped.exitCode, 0) << zipped.errors;

    const Run run = RunBounded(
        {"--pfx", Path("user.p12").string(), "--zip", Path("bad.zip").string(), "--dry-run"});

    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.err, kNoCertificates);
    const std::vector<std::string> warnings = EventTexts("warning");
    ASSERT_EQ(warnings.size(), 6u) << ReadFileText(Path("events.log"));
    EXPECT_EQ(warnings[0], "Failed to get certificate from ZIP!");
    EXPECT_EQ(warnings[5], "Failed to get certificate from ZIP! (2,995 more skipped)");
}

// A failed exchange names the address asked and the library's reason.
TEST_F(HostileAnswerTest, AFailedExchangeNamesTheAddressAndTheReason) {
    const Run run = Renew();  // nothing listens on the test's default address

    EXPECT_EQ(run.exitCode, 1);
    const std::vector<std::string> errors = EventsStartingWith("error", "HTTP error: 7 for ");
    ASSERT_EQ(errors.size(), 1u) << ReadFileText(Path("events.log"));
    EXPECT_TRUE(Contains(
        errors[0], "for https://127.0.0.1:9/razavevozedtar/certsearch_json.php?func=search: "))
        << errors[0];
    EXPECT_TRUE(Contains(errors[0], "127.0.0.1 port 9")) << errors[0];
}

namespace {

// The transport against servers that hold the connection: the time-outs and a cancel
// request end the exchange.
class HostileServerTest : public ::testing::Test {
  protected:
    void SetUp() override { BypassProxies(); }

    void Start(bool stallHandshake, const std::string& responsesJson = "") {
        // A folder per server: a new server must not read an earlier one's port file.
        server_.reset();
        RepoServerOptions options;
        options.folder = dir_ / ("server-" + std::to_string(++servers_));
        std::filesystem::create_directories(options.folder);
        options.pki = MakeServerPki(options.folder, "hold", "CertRefresh Hold CA", 8);
        caFile_ = options.pki.caFile;
        options.stallHandshake = stallHandshake;
        if (!responsesJson.empty()) options.responsesJson = responsesJson;
        server_.emplace(options);
    }

    HttpRequest Request() const {
        HttpRequest request;
        request.url = server_->RepositoryUrl();
        request.userAgent = "test";
        request.body = "revocationStatus=VALID";
        request.extraTrustAnchorsFile = caFile_.string();
        return request;
    }

    // 4,000 bytes sent two at a time, half a second apart: over half an hour in all.
    static std::string Trickle() {
        return R"({"status": 200, "content_type": "application/json", "trickle": [2, 0.5], )"
               R"("body": ")" +
               std::string(4000, ' ') + R"("})";
    }

    TempDir dir_{"certrefresh-hold"};
    std::optional<RepoServer> server_;
    std::filesystem::path caFile_;
    int servers_ = 0;
};

}  // namespace

TEST_F(HostileServerTest, AHandshakeThatNeverEndsRunsIntoTheConnectTimeout) {
    Start(true);
    HttpRequest request = Request();
    request.connectTimeout = std::chrono::seconds(1);
    const HttpResponse response = CreateCurlHttpTransport()->Post(request);
    EXPECT_FALSE(response.headReceived);
    EXPECT_EQ(response.errorNumber, 28) << response.errorText;  // CURLE_OPERATION_TIMEDOUT
}

TEST_F(HostileServerTest, ATricklingAnswerRunsIntoTheDeadline) {
    Start(false, Trickle());
    HttpRequest request = Request();
    request.deadline = std::chrono::seconds(2);
    const HttpResponse response = CreateCurlHttpTransport()->Post(request);
    EXPECT_TRUE(response.headReceived);
    EXPECT_EQ(response.errorNumber, 28) << response.errorText;
}

TEST_F(HostileServerTest, ACancelRequestEndsTheExchange) {
    for (const bool stall : {true, false}) {
        SCOPED_TRACE(stall ? "stalled handshake" : "trickling answer");
        Start(stall, Trickle());
        Cancellation cancellation;
        HttpRequest request = Request();
        request.cancellation = &cancellation;
        std::thread person([&cancellation] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancellation.Request();
        });
        const HttpResponse response = CreateCurlHttpTransport()->Post(request);
        person.join();
        EXPECT_TRUE(response.cancelled);
        EXPECT_EQ(response.errorNumber, 0) << response.errorText;
    }
}

// The query asks for the time-outs, and a cancelled exchange is no failure: nothing comes
// back, no error text, no error event.
TEST(RepositoryQueryLimitsTest, TimeOutsAndCancellation) {
    EventCapture events;
    setenv("CERTREFRESH_REPOSITORY_URL", "https://user:secret@repository.example:8443/x", 1);
    HttpResponse cancelled;
    cancelled.cancelled = true;
    ScriptedTransport transport(cancelled);
    Cancellation cancellation;
    std::string errorText;

    EXPECT_TRUE(
        QueryRepository("revocationStatus=VALID", errorText, transport, &cancellation).empty());

    ASSERT_EQ(transport.requests.size(), 1u);
    EXPECT_EQ(transport.requests[0].connectTimeout, std::chrono::seconds(30));
    EXPECT_EQ(transport.requests[0].deadline, std::chrono::seconds(120));
    EXPECT_EQ(transport.requests[0].cancellation, &cancellation);
    EXPECT_EQ(errorText, "");
    EXPECT_THAT(events.Events(),
                ElementsAre(CapturedEvent{"information", "The repository query was cancelled."}));

    // A failure's event names the address, without the password it carries.
    HttpResponse failed;
    failed.errorNumber = 7;
    failed.errorText = "Could not connect";
    ScriptedTransport failing(failed);
    QueryRepository("revocationStatus=VALID", errorText, failing);
    EXPECT_EQ(
        events.Events().back(),
        (CapturedEvent{"error",
                       "HTTP error: 7 for https://repository.example:8443/x: Could not connect"}));
    unsetenv("CERTREFRESH_REPOSITORY_URL");
}
