// The repository query against a real HTTPS server on 127.0.0.1 over the libcurl transport.

#include "certs/RepositoryQuery.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "EventCapture.h"
#include "RepoTestHelpers.h"
#include "certs/Fingerprint.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "support/CertFactory.h"
#include "support/RepoServer.h"
#include "support/TempDir.h"

using namespace TestSupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// Loaded during static initialisation, so it keeps the wording of the language in force then,
// whatever a test selects later.
const std::string kBadResponse = VtrCommon::LoadString(312);

// A transfer failure's event: the library's error number, the address asked and the
// library's reason.
::testing::Matcher<LoggedEvent> HttpErrorEvent(int number) {
    // The address is read when the matcher is built, so the environment must already be the one
    // the query ran with. The size check below demands some reason after the prefix without fixing
    // its wording.
    const std::string prefix =
        VtrCommon::FormatText("HTTP error: %d for %s: ", number, GetRepositoryUrl().c_str());
    return ::testing::AllOf(
        ::testing::Field(&LoggedEvent::type, "error"),
        ::testing::Field(&LoggedEvent::text,
                         ::testing::AllOf(::testing::StartsWith(prefix),
                                          ::testing::SizeIs(::testing::Gt(prefix.size())))));
}

// Runs the query against a local server that a test starts through Serve or ServeWith. The query
// finds the server and its trust anchor through the environment, which is why Query needs no
// address. Events logged on the way are collected in events_ and compared at the end of a test.
class RepositoryQueryTest : public ::testing::Test {
  protected:
    void SetUp() override { BypassProxies(); }

    // The usual case: the server's certificate comes from the same authority the query is told to
    // trust.
    void Serve(const std::vector<ScriptedAnswer>& answers) { ServeWith(trusted_, answers); }

    void ServeWith(const ServerPki& pki, const std::vector<ScriptedAnswer>& answers) {
        RepoServerOptions options;
        options.folder = dir_.path();
        options.pki = pki;
        options.responsesJson = ToResponsesJson(answers);
        server_ = std::make_unique<RepoServer>(options);
        // The anchor stays that of trusted_ even when the server runs with another PKI; the
        // rejection tests rest on this difference. A test that wants other environment values has
        // to set them after this call.
        UseRepositoryServer(*server_, trusted_.caFile);
    }

    OwnedCertificateSet Query(std::string& errorText) {
        return QueryRepository("revocationStatus=VALID", errorText);
    }

    // The set holds pointers to freshly decoded objects, which can't be compared with users_
    // directly, so fingerprints stand in for them. Two objects of the same certificate fall
    // together into one entry here; a test about duplicates has to look at the size of the
    // certificate set instead.
    std::set<std::string> Fingerprints(const OwnedCertificateSet& certificates) {
        std::set<std::string> fingerprints;
        for (X509* certificate : certificates) {
            fingerprints.insert(GetCertificateFingerprint(certificate));
        }
        return fingerprints;
    }

    std::string Pem(size_t user) { return ToPem(users_[user].get()); }
    std::string Fingerprint(size_t user) { return GetCertificateFingerprint(users_[user].get()); }

    // The order of these members matters. The folder comes first because the PKI and the event log
    // are created inside it, and the server comes last so that it is destroyed first, while its
    // folder still exists.
    TempDir dir_{"certrefresh-repo"};
    ServerPki trusted_ = MakeServerPki(dir_.path(), "trusted", "Repository Test CA", 0);
    EventCapture events_{dir_ / "events.log"};
    // Valid arguments for Pem and Fingerprint are therefore 0, 1 and 2; neither checks the range.
    std::vector<X509Ptr> users_ = MakeUserCertificates(3);
    std::unique_ptr<RepoServer> server_;
};

TEST_F(RepositoryQueryTest, SeveralCertificatesAreReturned) {
    // The outer braces are the list of answers, the inner ones a single answer. Fields not named
    // keep their defaults: status 200 and type application/json.
    Serve({{.body = CertificatesJson({Pem(0), Pem(1), Pem(2)})}});
    std::string errorText;
    const OwnedCertificateSet certificates = Query(errorText);
    EXPECT_EQ(Fingerprints(certificates),
              (std::set<std::string>{Fingerprint(0), Fingerprint(1), Fingerprint(2)}));
    EXPECT_EQ(errorText, "");
    EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(RepositoryQueryTest, TheRequestGoesOutExactly) {
    Serve({{.body = CertificatesJson({})}});
    // Many identifiers make a body of several kilobytes: it still goes out as one plain POST.
    std::string body = "revocationStatus=VALID";
    // Each round adds 24 characters of name and 40 of identifier, so 300 rounds and the 22
    // characters at the start make 19,222 bytes. The counter in the last eight digits keeps the
    // identifiers distinct.
    for (int i = 0; i < 300; ++i) {
        body +=
            "&subjectKeyIdentifier[]=" + std::string(32, 'a') + VtrCommon::FormatText("%08x", i);
    }
    std::string errorText;
    EXPECT_TRUE(QueryRepository(body, errorText).empty());
    EXPECT_EQ(errorText, "");

    const std::vector<RecordedRequest> requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.requestLine, "POST /razavevozedtar/certsearch_json.php?func=search HTTP/1.0");
    using Header = std::pair<std::string, std::string>;
    // The match is exact apart from the order. A header libcurl adds by itself, such as Accept, or
    // Expect for a large body, would make it fail.
    EXPECT_THAT(request.headers,
                UnorderedElementsAre(Header{"Host", "127.0.0.1:" + std::to_string(server_->port())},
                                     Header{"User-Agent", "VeltranoKeysmith/1.5.1.0"},
                                     Header{"Content-Type", "application/x-www-form-urlencoded"},
                                     Header{"Content-Length", std::to_string(body.size())}));
    // Compared byte for byte: the square brackets must arrive as they are, not percent-encoded.
    EXPECT_EQ(request.body, body);
}

TEST_F(RepositoryQueryTest, ARedirectIsNotFollowed) {
    // The second answer is there to be fetched if the redirect were followed. The query would then
    // return a certificate and the server would record two requests.
    Serve({{.status = 302,
            .contentType = "text/html",
            .headers = {{"Location", "/razavevozedtar/elsewhere.php"}}},
           {.body = CertificatesJson({Pem(0)})}});
    std::string errorText;
    EXPECT_TRUE(Query(errorText).empty());
    EXPECT_THAT(errorText, ::testing::HasSubstr("answered with HTTP status 302."));
    EXPECT_THAT(events_.Events(), ElementsAre(Error("Bad status code: 302")));
    EXPECT_EQ(server_->Requests().size(), 1u);
}

// One answer, what comes of it.
struct AnswerCase {
    // Becomes part of the test's name, so it must be unique and may hold only letters, digits and
    // underscores.
    const char* name;
    ScriptedAnswer answer;
    // The complete list, in the order of logging; an empty one demands silence.
    std::vector<LoggedEvent> events;
    // For a status other than 200, the text names the address and the status instead, as the test
    // below checks.
    bool badResponse;         // error text string 312, else empty
    size_t certificateCount;  // certificates returned
};

// GoogleTest finds this function by its name and argument type and uses it to show the parameter.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

// Placeholders in the case bodies: @0@, @1@ stand for the JSON string of a user's PEM text.
std::string WithCertificates(std::string body, const std::vector<std::string>& pems) {
    for (size_t i = 0; i < pems.size(); ++i) {
        const std::string marker = "@" + std::to_string(i) + "@";
        // Each search starts again from the front, so every occurrence is replaced. It comes to an
        // end because a quoted PEM text does not contain the marker. The quotation marks come with
        // the replacement: {"PEM":@0@} turns into {"PEM":"-----BEGIN ..."}.
        for (size_t at; (at = body.find(marker)) != std::string::npos;) {
            body.replace(at, marker.size(), JsonQuote(pems[i]));
        }
    }
    return body;
}

// Log texts that must match those of the query to the letter. Faults in the structure of the
// document are logged as errors and set the bad response text.
const std::string kNoCertificates = "No 'certificates' member in JSON response!";
const std::string kNotAnArray = "'certificates' member is not an array in JSON response!";
const std::string kNoPem = "No 'PEM' member in JSON response!";
const std::string kPemNotString = "'PEM' member is not a string in JSON response!";
const std::string kParseFailed = "Failed to parse JSON response!";
// Logged as a warning only: a PEM text that yields no certificate is skipped, and the error text
// stays empty even if nothing else was found.
const std::string kNoCertificateInPem = "Failed to get certificate from JSON!";

// The table is built before any fixture exists, so it carries markers where PEM texts belong. A
// bad element does not stop the reading: in ElementsWithoutPem, the plain text and the lower-case
// "pem" each log an error, yet both good elements are returned along with the bad response text. A
// fault in the outer structure, by contrast, returns nothing, even where a readable certificate is
// inside.
const AnswerCase kAnswerCases[] = {
    {"Status404",
     {.status = 404, .body = R"({"certificates":[{"PEM":@0@}]})"},
     {Error("Bad status code: 404")},
     true,
     0},
    {"Status500", {.status = 500}, {Error("Bad status code: 500")}, true, 0},
    {"CharsetParameter",
     {.contentType = "application/json; charset=utf-8",
      .body = R"({"certificates":[{"PEM":@0@}]})"},
     {Error("Bad content type: application/json; charset=utf-8")},
     true,
     0},
    {"ContentTypeInOtherCase",
     {.contentType = "Application/JSON"},
     {Error("Bad content type: Application/JSON")},
     true,
     0},
    {"NoContentType",
     {.contentType = std::nullopt, .body = R"({"certificates":[]})"},
     {Error("Failed to query content type!")},
     true,
     0},
    {"EmptyBody", {.body = ""}, {}, false, 0},
    {"EmptyArray", {.body = R"({"certificates":[]})"}, {}, false, 0},
    {"NotJson", {.body = "<html>hello</html>"}, {Error(kParseFailed)}, true, 0},
    {"TextAfterTheDocument", {.body = R"({"certificates":[]} {})"}, {Error(kParseFailed)}, true, 0},
    {"ZeroByteAfterTheDocument",
     {.body = std::string(R"({"certificates":[{"PEM":@0@}]})") + '\0'},
     {Error(kParseFailed)},
     true,
     0},
    {"TopLevelArray",
     {.body = R"([{"certificates":[{"PEM":@0@}]}])"},
     {Error(kNoCertificates)},
     true,
     0},
    {"NoCertificatesMember",
     {.body = R"({"results":[{"PEM":@0@}]})"},
     {Error(kNoCertificates)},
     true,
     0},
    {"CertificatesIsAnObject",
     {.body = R"({"certificates":{"PEM":@0@}})"},
     {Error(kNotAnArray)},
     true,
     0},
    {"FirstOfTwoCertificatesMembersIsUsed",
     {.body = R"({"certificates":[{"PEM":@0@}],"certificates":"none"})"},
     {},
     false,
     1},
    {"FirstOfTwoCertificatesMembersIsNotAnArray",
     {.body = R"({"certificates":"none","certificates":[{"PEM":@0@}]})"},
     {Error(kNotAnArray)},
     true,
     0},
    {"NumberPemBeforeAGoodOne",
     {.body = R"({"certificates":[{"PEM":42},{"PEM":@0@}]})"},
     {Error(kPemNotString)},
     true,
     1},
    {"ElementsWithoutPem",
     {.body = R"({"certificates":["text",{"pem":@0@},{"PEM":@0@},{"PEM":@1@,"extra":1}]})"},
     {Error(kNoPem), Error(kNoPem)},
     true,
     2},
    {"PemWithoutCertificate",
     {.body = R"({"certificates":[{"PEM":"no certificate here"}]})"},
     {Warning(kNoCertificateInPem)},
     false,
     0},
    {"BadPemNextToGoodOnes",
     {.body =
          R"({"certificates":[{"PEM":@0@},{"PEM":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},{"PEM":@1@}]})"},
     {Warning(kNoCertificateInPem)},
     false,
     2},
    {"EncryptedPemIsRefusedWithoutPrompt",
     {.body =
          R"({"certificates":[{"PEM":"-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nAAAAAAAAAAAAAAAAAAAAAA==\n-----END CERTIFICATE-----\n"}]})"},
     {Warning(kNoCertificateInPem)},
     false,
     0},
    {"SameCertificateTwiceGivesTwoObjects",
     {.body = R"({"certificates":[{"PEM":@0@},{"PEM":@0@}]})"},
     {},
     false,
     2},
};

// The shared fixture derives from plain Test, so the parameter has to come in through the
// interface class; TestWithParam would bring in a second Test base.
class RepositoryAnswerTest : public RepositoryQueryTest,
                             public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RepositoryAnswerTest, ReportsAndResult) {
    const AnswerCase& c = GetParam();
    // A copy, because the table is constant and the markers can only be filled in now that the
    // fixture has made its certificates.
    ScriptedAnswer answer = c.answer;
    answer.body = WithCertificates(answer.body, {Pem(0), Pem(1)});
    Serve({answer});
    std::string errorText;
    const OwnedCertificateSet certificates = Query(errorText);
    EXPECT_EQ(certificates.size(), c.certificateCount);
    // A refused status has a text of its own, with the address and the number; other bad answers
    // share string 312. Status404 carries a readable certificate in its body, and the count of 0
    // shows that the body is not used.
    if (c.badResponse && answer.status != 200) {
        // A refused status names the address and the status.
        EXPECT_THAT(errorText, ::testing::MatchesRegex("The certificate repository https://.* "
                                                       "answered with HTTP status " +
                                                       std::to_string(answer.status) + "\\."));
    } else {
        EXPECT_EQ(errorText, c.badResponse ? kBadResponse : "");
    }
    // Compares whole lists, so an additional event or a different order fails too.
    EXPECT_EQ(events_.Events(), c.events);
}

// Uses the case name instead of a running number, so that a failure or a test filter names the
// case.
INSTANTIATE_TEST_SUITE_P(Answers, RepositoryAnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RepositoryQueryTest, AZeroCharacterEndsThePemText) {
    std::string pem = Pem(0);
    const std::string cut = "\n-----END CERTIFICATE-----";
    // The cut text begins with the line break, so the zero lands right after the last base64
    // character. The length constructor is needed because a "\0" literal would convert to an empty
    // string. What lies before the zero has no closing line and gives no certificate; the second
    // element is still read.
    pem.insert(pem.find(cut), std::string(1, '\0'));  // JSON \u0000 before the armour's end
    Serve({{.body = CertificatesJson({pem, Pem(1)})}});
    std::string errorText;
    const OwnedCertificateSet certificates = Query(errorText);
    EXPECT_EQ(Fingerprints(certificates), std::set<std::string>{Fingerprint(1)});
    EXPECT_EQ(errorText, "");
    EXPECT_THAT(events_.Events(), ElementsAre(Warning(kNoCertificateInPem)));
}

TEST_F(RepositoryQueryTest, TheFirstCertificateOfAPemTextIsRead) {
    // User 2 stands first and is the one returned. User 1, in the same text, is passed over
    // without an event; only a further array element would bring it in.
    Serve({{.body = CertificatesJson({"leading text\n" + Pem(2) + Pem(1)})}});
    std::string errorText;
    const OwnedCertificateSet certificates = Query(errorText);
    EXPECT_EQ(Fingerprints(certificates), std::set<std::string>{Fingerprint(2)});
    EXPECT_THAT(events_.Events(), IsEmpty());
}

// The part that arrived does not parse, and the person is told what happened: the transfer
// broke off, not a bad answer.
TEST_F(RepositoryQueryTest, ABodyCutOffMidDocumentIsToldAsTheBrokenTransfer) {
    const std::string body = CertificatesJson({Pem(0), Pem(1)});
    // Half of the document arrives and then the connection ends, short of the length announced,
    // which libcurl reports as CURLE_PARTIAL_FILE.
    Serve({{.body = body, .cutAfter = body.size() / 2}});
    std::string errorText;
    EXPECT_TRUE(Query(errorText).empty());
    EXPECT_NE(errorText, kBadResponse);
    EXPECT_THAT(errorText, ::testing::HasSubstr(" could not be read.\nDetails: transfer closed"));
    // Both failures are logged, the transfer first and then the parse, although only the first one
    // shapes the text for the person.
    EXPECT_THAT(events_.Events(),
                ElementsAre(HttpErrorEvent(CURLE_PARTIAL_FILE), Error(kParseFailed)));
}

TEST_F(RepositoryQueryTest, ABodyCutOffAfterTheDocumentIsStillRead) {
    // The answer is announced with 4096 bytes of padding and cut after 10 of them, so 4096 - 10 =
    // 4086 bytes are missing, the number in the message below. The JSON itself arrives complete.
    const std::string body = CertificatesJson({Pem(0), Pem(1)});
    // White space after the document is allowed: the part that arrives is a whole document.
    Serve({{.body = body, .padTo = body.size() + 4096, .cutAfter = body.size() + 10}});
    std::string errorText;
    const OwnedCertificateSet certificates = Query(errorText);
    EXPECT_EQ(Fingerprints(certificates), (std::set<std::string>{Fingerprint(0), Fingerprint(1)}));
    // No parse error follows the transfer error here. An incomplete transfer alone does not
    // discard the certificates, but the error text is set all the same.
    EXPECT_THAT(events_.Events(), ElementsAre(HttpErrorEvent(CURLE_PARTIAL_FILE)));
    // The library's own message for the failure (ignored by the caller: there are results).
    EXPECT_THAT(errorText, ::testing::HasSubstr(" could not be read.\nDetails: transfer closed "
                                                "with 4086 bytes remaining to read"));
}

TEST_F(RepositoryQueryTest, AnAnswerOfExactlyTheLimitIsRead) {
    // The padding counts towards the size, so this is the largest answer that still passes; one
    // byte more is refused in the next test.
    Serve({{.body = R"({"certificates":[]})", .padTo = kMaxRepositoryAnswerBytes}});
    std::string errorText;
    EXPECT_TRUE(Query(errorText).empty());
    EXPECT_EQ(errorText, "");
    EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(RepositoryQueryTest, AnAnswerOverTheLimitIsABadResponse) {
    // The document is small and valid, and only the padding takes it one byte over. The answer is
    // refused as a whole, so the certificate at its start is not returned.
    Serve({{.body = CertificatesJson({Pem(0)}), .padTo = kMaxRepositoryAnswerBytes + 1}});
    std::string errorText;
    EXPECT_TRUE(Query(errorText).empty());
    EXPECT_EQ(errorText, kBadResponse);
    EXPECT_THAT(events_.Events(), ElementsAre(Error("Response is too large!")));
}

// Transfer failures: the library's error number in the event, its message as the error text.
TEST_F(RepositoryQueryTest, AServerCertificateFromAnotherAuthorityIsRejected) {
    const ServerPki other = MakeServerPki(dir_.path(), "other", "Other Test CA", 1);
    // The server presents a certificate of this other authority, while the query still has the
    // anchor of trusted_.
    ServeWith(other, {{.body = CertificatesJson({Pem(0)})}});
    std::string errorText;
    EXPECT_TRUE(Query(errorText).empty());
    EXPECT_THAT(events_.Events(), ElementsAre(HttpErrorEvent(CURLE_PEER_FAILED_VERIFICATION)));
    // libcurl's detailed message; the server sends its CA along, which is not trusted.
    EXPECT_THAT(errorText, ::testing::HasSubstr("cannot be trusted"));
    EXPECT_THAT(errorText, ::testing::HasSubstr("CERTREFRESH_CA_FILE"));
    EXPECT_THAT(errorText, ::testing::EndsWith("\nDetails: SSL certificate problem: self-signed "
                                               "certificate in certificate chain"));
    // Verification fails during the TLS handshake, before any HTTP is sent, so the key identifiers
    // do not reach a server that has not proved itself.
    EXPECT_THAT(server_->Requests(), IsEmpty());
}

TEST_F(RepositoryQueryTest, AServerCertificateForAnotherHostIsRejected) {
    // The authority has the same name and number as that of trusted_; what sets this certificate
    // apart is the host names it is issued for.
    const ServerPki elsewhere =
        MakeServerPki(dir_.path(), "elsewhere", "Repository Test CA", 0, ServerNames::Elsewhere);
    ServeWith(elsewhere, {{.body = CertificatesJson({Pem(0)})}});
    std::string errorText;
    EXPECT_TRUE(Query(errorText).empty());
    EXPECT_THAT(events_.Events(), ElementsAre(HttpErrorEvent(CURLE_PEER_FAILED_VERIFICATION)));
    // The text must name the host that was asked for, so that it differs from a failure of the
    // chain.
    EXPECT_THAT(errorText, ::testing::HasSubstr("'127.0.0.1'"));
    EXPECT_THAT(server_->Requests(), IsEmpty());
}

TEST_F(RepositoryQueryTest, WithoutExtraAnchorsOnlyTheSystemStoreIsTrusted) {
    Serve({{.body = CertificatesJson({Pem(0)})}});
    // Has to follow Serve, which points the query at the anchor file. The test authority is then
    // unknown, and the query must fail instead of going on unverified.
    unsetenv("CERTREFRESH_CA_FILE");
    std::string errorText;
    EXPECT_TRUE(Query(errorText).empty());
    EXPECT_THAT(events_.Events(), ElementsAre(HttpErrorEvent(CURLE_PEER_FAILED_VERIFICATION)));
    EXPECT_THAT(errorText, ::testing::HasSubstr("\nDetails: SSL certificate problem: "));
}

TEST_F(RepositoryQueryTest, AMissingAnchorFileIsATransferError) {
    Serve({{.body = CertificatesJson({Pem(0)})}});
    // The file is never created. A configured but unreadable anchor file stops the query; it does
    // not fall back to the system store.
    const std::string missing = (dir_ / "missing-ca.pem").string();
    setenv("CERTREFRESH_CA_FILE", missing.c_str(), 1);
    std::string errorText;
    EXPECT_TRUE(Query(errorText).empty());
    // A number of its own, distinct from the one for a failed verification, so the log tells a
    // wrong path from a certificate that is not trusted.
    EXPECT_THAT(events_.Events(), ElementsAre(HttpErrorEvent(CURLE_SSL_CACERT_BADFILE)));
    EXPECT_THAT(errorText, ::testing::HasSubstr(missing));
    EXPECT_THAT(server_->Requests(), IsEmpty());
}

TEST_F(RepositoryQueryTest, PlainHttpIsNotUsed) {
    Serve({{.body = CertificatesJson({Pem(0)})}});
    // The address replaces the https one set by Serve. The scheme is refused by libcurl itself, as
    // the error number shows, and not by the server.
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/x";
    setenv("CERTREFRESH_REPOSITORY_URL", url.c_str(), 1);
    std::string errorText;
    EXPECT_TRUE(Query(errorText).empty());
    EXPECT_THAT(events_.Events(), ElementsAre(HttpErrorEvent(CURLE_UNSUPPORTED_PROTOCOL)));
    EXPECT_NE(errorText, "");
}

TEST_F(RepositoryQueryTest, NoServerListening) {
    // A port that was free a moment ago: bound, read back, released.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // From here on nothing listens on the port, so a connection to it is refused. The socket never
    // called listen and has no connections that could keep the port busy.
    close(probe);
    // The port is kept in network byte order and must be turned round before it is printed.
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // No server is started in this test, so the two variables that Serve would otherwise provide
    // are set by hand.
    setenv("CERTREFRESH_REPOSITORY_URL", url.c_str(), 1);
    setenv("CERTREFRESH_CA_FILE", trusted_.caFile.c_str(), 1);
    std::string errorText;
    EXPECT_TRUE(Query(errorText).empty());
    EXPECT_THAT(events_.Events(), ElementsAre(HttpErrorEvent(CURLE_COULDNT_CONNECT)));
    EXPECT_THAT(errorText, ::testing::HasSubstr("127.0.0.1"));
}

// The server's repository mode, which later end-to-end tests and the demonstration use.
class RepositoryModeTest : public RepositoryQueryTest {
  protected:
    void SetUp() override {
        // This override replaces the one of the base class, whose preparations would be skipped
        // without the explicit call.
        RepositoryQueryTest::SetUp();
        CertOptions rsa;
        rsa.key = GetTestKey(KeyType::Rsa2048, 0);
        rsa.subject = CommonNames({"RSA Test User"});
        rsaUser_ = MakeCertificate(rsa);

        // The folder mixes the forms the server has to cope with: two certificates in one PEM
        // file, a DER file with an RSA key, and a text that is no certificate. User 2 is left out
        // on purpose, so that a test can ask for a key the server doesn't have.
        const auto certsDir = dir_ / "renewed";
        std::filesystem::create_directory(certsDir);
        WriteFile(certsDir / "two.pem", Pem(0) + Pem(1));
        WriteDerFile(certsDir / "rsa.cer", rsaUser_.get());
        WriteFile(certsDir / "notes.txt", std::string("not a certificate\n"));

        RepoServerOptions options;
        options.folder = dir_.path();
        options.pki = trusted_;
        // A folder of certificates takes the place of scripted answers: the server now works out
        // its answer from the identifiers in the request.
        options.certsDir = certsDir;
        server_ = std::make_unique<RepoServer>(options);
        UseRepositoryServer(*server_, trusted_.caFile);
    }

    // Writes the form the query sends, with one repeated field per certificate. An empty list
    // leaves just the status field.
    std::string Body(const std::vector<X509*>& certificates) {
        std::string body = "revocationStatus=VALID";
        for (X509* certificate : certificates) {
            body += "&subjectKeyIdentifier[]=" + GetKeyIdentifier(certificate);
        }
        return body;
    }

    // Made in SetUp rather than here, and kept as a member because the tests need its key
    // identifier and fingerprint.
    X509Ptr rsaUser_;
};

TEST_F(RepositoryModeTest, AnswersTheCertificatesOfTheKeysAskedFor) {
    std::string errorText;
    // Asks for users 1 and 2 and the RSA user. User 2 is not in the folder and is left out without
    // an error; user 0 is in the folder but was not asked for. What returns is the second
    // certificate of the PEM file and the one from the DER file.
    const OwnedCertificateSet certificates =
        QueryRepository(Body({users_[1].get(), rsaUser_.get(), users_[2].get()}), errorText);
    EXPECT_EQ(Fingerprints(certificates),
              (std::set<std::string>{Fingerprint(1), GetCertificateFingerprint(rsaUser_.get())}));
    EXPECT_EQ(errorText, "");
    EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(RepositoryModeTest, NoKeysGiveNoCertificates) {
    std::string errorText;
    // A request without identifiers must not be read as a request for everything in the folder.
    EXPECT_TRUE(QueryRepository(Body({}), errorText).empty());
    EXPECT_EQ(errorText, "");
    EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(RepositoryModeTest, AnotherPathIsNotFound) {
    // The address has a path of its own, so the query uses it unchanged and the text below can
    // repeat it in full.
    const std::string url = server_->BaseUrl() + "/razavevozedtar/other.php";
    setenv("CERTREFRESH_REPOSITORY_URL", url.c_str(), 1);
    std::string errorText;
    EXPECT_TRUE(QueryRepository(Body({users_[0].get()}), errorText).empty());
    EXPECT_EQ(errorText, "The certificate repository " + url + " answered with HTTP status 404.");
    EXPECT_THAT(events_.Events(), ElementsAre(Error("Bad status code: 404")));
}

TEST_F(RepositoryQueryTest, TheServerCanMakeItsOwnCertificates) {
    const auto certsDir = dir_ / "renewed";
    std::filesystem::create_directory(certsDir);
    WriteFile(certsDir / "user.pem", Pem(2));
    RepoServerOptions options;
    options.folder = dir_.path();
    // Given instead of a ready PKI: the server creates its authority and its own certificate in
    // this folder.
    options.makePkiFolder = dir_ / "pki";
    options.certsDir = certsDir;
    server_ = std::make_unique<RepoServer>(options);
    // Comes after the server's construction, since ca.pem is written by the server and does not
    // exist before. The fixture's trusted_ plays no part in this test.
    UseRepositoryServer(*server_, dir_ / "pki" / "ca.pem");

    std::string errorText;
    const OwnedCertificateSet certificates = QueryRepository(
        "revocationStatus=VALID&subjectKeyIdentifier[]=" + GetKeyIdentifier(users_[2].get()),
        errorText);
    // A certificate coming back also proves the TLS side, as the query accepts the server only
    // through the ca.pem it made.
    EXPECT_EQ(Fingerprints(certificates), std::set<std::string>{Fingerprint(2)});
    EXPECT_EQ(errorText, "");
}

}  // namespace
