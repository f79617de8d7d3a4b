// Issuer certificates downloaded from the addresses a certificate publishes them at, from a
// local HTTP server (and the local HTTPS one), with the limits that keep a run bounded.

#include "certs/IssuerDownloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "RepoTestHelpers.h"
#include "platform/EventLog.h"
#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/RepoServer.h"
#include "support/TempDir.h"

using namespace TestSupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Runs IssuerDownloads on certificates that name local servers as the place to get their issuer,
// and checks the issuers returned, the fetch count, the events logged and the requests the servers
// saw. A test starts a server with Serve, puts its address into a certificate with UserNaming, and
// passes that to IssuersOf; the server comes first because its port is part of the address. An
// observer set for the length of each test collects the events in events_, under a mutex. The
// parameterised cases take one kind of answer each, while the single tests cover limits, repeated
// addresses, schemes, event texts and TLS trust.
struct Event {
    int type;
    std::string text;
};

// Binary mode and stream buffer iterators keep each byte, including whitespace and line ends,
// which DER needs. A file that can't be opened gives an empty string.
std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Scripted bodies are strings. Copying by range keeps zero bytes, which DER often contains and
// which would end a C string early.
std::string AsText(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Holds a small chain, root_ over issuing_ over the users made by UserNaming, and apart from it
// pki_ for the servers. Trust in a server's TLS certificate thus has nothing to do with the
// certificates it hands out.
class IssuerDownloadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        BypassProxies();
        // A value left in the environment could add trust anchors, and the HTTPS test depends on
        // starting without the server's authority.
        unsetenv("CERTREFRESH_CA_FILE");
        SetEventObserver([this](int type, std::string_view text) {
            // The lock, taken in EventTexts too, lets events be reported from a thread other than
            // the test's.
            const std::lock_guard lock(eventsMutex_);
            events_.push_back({type, std::string(text)});
        });
    }
    // The observer captures this fixture, so it has to be removed before the fixture is destroyed;
    // a later event would otherwise reach a dead object.
    void TearDown() override { SetEventObserver(nullptr); }

    // The texts of the events so far; every one of them must be an information event.
    std::vector<std::string> EventTexts() {
        const std::lock_guard lock(eventsMutex_);
        std::vector<std::string> texts;
        for (const Event& event : events_) {
            // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
            // value. A wrong type fails the test, but its text is still collected.
            EXPECT_EQ(event.type, EVENTLOG_INFORMATION_TYPE) << event.text;
            texts.push_back(event.text);
        }
        return texts;
    }

    RepoServer& Serve(const std::vector<ScriptedAnswer>& answers, bool stall = false,
                      bool plain = true) {
        RepoServerOptions options;
        // Numbered by the servers started so far (server0, server1), so that no two share a
        // folder.
        options.folder = dir_ / ("server" + std::to_string(servers_.size()));
        std::filesystem::create_directory(options.folder);
        options.pki = pki_;
        options.plainHttp = plain;
        options.stallHandshake = stall;
        options.responsesJson = ToResponsesJson(answers);
        servers_.push_back(std::make_unique<RepoServer>(options));
        return *servers_.back();
    }

    // Makes a certificate signed by the issuing CA that names the addresses in the order given;
    // the tests predict fetches and events from that order. An empty list gives a certificate
    // without addresses.
    X509Ptr UserNaming(std::vector<std::string> urls, const std::string& name = "Aia User") {
        CertOptions options;
        options.key = GetTestKey(KeyType::EcP256, 42);
        options.subject = CommonNames({name});
        options.issuerCertificate = issuing_.get();
        options.issuerKey = issuingKey_;
        options.authorityKeyIdentifier = true;
        options.caIssuersUris = std::move(urls);
        return MakeCertificate(options);
    }

    // The issuing CA and the root, certs-only PKCS#7 in DER, made by the openssl command.
    std::string Pkcs7OfIssuingAndRoot() {
        const auto bundle = dir_ / "bundle.pem";
        const auto out = dir_ / "bundle.p7c";
        WriteFile(bundle, ToPem(issuing_.get()) + ToPem(root_.get()));
        // By default crl2pkcs7 also reads a CRL from its input; -nocrl stops it from waiting for
        // one.
        const ProcessResult made = RunOpenssl({"crl2pkcs7", "-nocrl", "-certfile", bundle.string(),
                                               "-outform", "DER", "-out", out.string()});
        EXPECT_EQ(made.exitCode, 0) << made.errors;
        return ReadBytes(out);
    }

    // X509_cmp compares the contents, not the pointers, so a certificate parsed from a download
    // matches the one made here.
    bool IsIssuing(X509* certificate) const { return X509_cmp(certificate, issuing_.get()) == 0; }
    bool IsRoot(X509* certificate) const { return X509_cmp(certificate, root_.get()) == 0; }

    // Members are initialised in this order, and later ones use earlier ones: pki_ is made in
    // dir_, and issuing_ is signed with root_ and rootKey_. The servers come after dir_, so they
    // are destroyed before their folders are removed.
    TempDir dir_{"certrefresh-issuer-downloads"};
    ServerPki pki_ = MakeServerPki(dir_.path(), "aia", "Issuer Downloads Test Server CA", 3);
    EVP_PKEY* rootKey_ = GetTestKey(KeyType::EcP256, 40);
    EVP_PKEY* issuingKey_ = GetTestKey(KeyType::EcP256, 41);
    X509Ptr root_ = MakeCaCertificate("Ardenta Root CA", rootKey_);
    X509Ptr issuing_ =
        MakeCaCertificate("Ardenta Issuing CA 02", issuingKey_, root_.get(), rootKey_);
    std::vector<std::unique_ptr<RepoServer>> servers_;
    std::mutex eventsMutex_;
    std::vector<Event> events_;
};

enum class Served {
    Der,
    Pkcs7,
    PemBundle,
    Garbage,
    TrailingBytes,
    TooLarge,
    Trickled,
    Hangs,
    NotFound
};

// One row of the table: what the server does and what must come of it. The outcome is the text
// after the address, so "1 certificate" stands for an event ending in "/issuing.cer: 1
// certificate".
struct DownloadCase {
    const char* name;
    Served served;
    // The certificates expected: the issuing CA, then the root when there are two.
    size_t certificates;
    const char* outcome;  // the end of the event
};

// GoogleTest finds this function by the argument's type and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const DownloadCase& c, std::ostream* out) {
    *out << c.name;
}

class IssuerDownloadsCaseTest : public IssuerDownloadsTest,
                                public ::testing::WithParamInterface<DownloadCase> {
  protected:
    std::vector<ScriptedAnswer> AnswersFor(Served served) {
        const std::string der = AsText(ToDer(issuing_.get()));
        switch (served) {
            case Served::Der:
                return {{.contentType = "application/pkix-cert", .body = der}};
            case Served::Pkcs7:
                return {{.contentType = "application/pkcs7-mime", .body = Pkcs7OfIssuingAndRoot()}};
            case Served::PemBundle:
                return {{.contentType = "text/plain",
                         .body = ToPem(issuing_.get()) + ToPem(root_.get())}};
            case Served::Garbage:
                // The escape character must not reach the log. The expected event is a fixed
                // sentence that quotes nothing from the answer.
                return {{.contentType = "text/html", .body = "<html>\x1b[2Jmoved</html>"}};
            case Served::TrailingBytes:
                // One byte after a valid certificate is enough to refuse the whole answer; the
                // part that parses is not used.
                return {{.contentType = "application/pkix-cert", .body = der + "x"}};
            case Served::TooLarge:
                // Padded to 1048576 + 1 bytes, one over the default limit. The answer starts with
                // a valid certificate, so an empty result shows that an oversized answer is
                // dropped, not cut.
                return {{.contentType = "application/pkix-cert",
                         .body = der,
                         .padTo = IssuerDownloadLimits{}.maxBytes + 1}};
            case Served::Trickled:
                // Data keeps arriving here, only too slowly to be complete within the test's one
                // second. The timeout therefore has to cover the whole transfer and not just a
                // silent connection.
                return {{.contentType = "application/pkix-cert",
                         .body = der,
                         .trickle = ScriptedAnswer::Trickle{1, 0.3}}};
            case Served::Hangs:
                // The content is of no account: for this case the test has Serve start a stalled
                // server, and the client gives up first.
                return {{}};
            case Served::NotFound:
                return {{.status = 404, .contentType = "text/plain", .body = "not found"}};
        }
        // No enumerator gets here; the line only gives the function a result on the path after the
        // switch.
        return {};
    }
};

TEST_P(IssuerDownloadsCaseTest, AnswerBecomesCertificatesAndOneEvent) {
    const DownloadCase& c = GetParam();
    RepoServer& server = Serve(AnswersFor(c.served), c.served == Served::Hangs);
    const std::string url = server.BaseUrl() + "/issuing.cer";
    const X509Ptr user = UserNaming({url});

    IssuerDownloadLimits limits;
    // Short enough for a test; the default's size limit stays.
    limits.timeout = std::chrono::seconds(1);
    IssuerDownloads downloads(limits);
    const std::vector<X509*> issuers = downloads.IssuersOf(user.get());

    // ASSERT ends the test on a wrong count, so the indexing below stays within the vector.
    ASSERT_EQ(issuers.size(), c.certificates);
    if (c.certificates >= 1) {
        EXPECT_TRUE(IsIssuing(issuers[0]));
    }
    if (c.certificates >= 2) {
        EXPECT_TRUE(IsRoot(issuers[1]));
    }
    // An attempt counts as a fetch whatever comes of it: the 404, the oversized answer and the
    // timeout also use up one of the allowed downloads.
    EXPECT_EQ(downloads.FetchCount(), 1u);
    EXPECT_THAT(EventTexts(),
                ElementsAre("Issuer certificate download from " + url + ": " + c.outcome));
    // A stalled server gets no request to compare, so this check is left out for that case.
    if (c.served != Served::Hangs) {
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0].requestLine, "GET /issuing.cer HTTP/1.0");
    }
}

// The outcomes depend on the limits in use: "1 s" is the timeout the test sets and 1048576 the
// default size limit, so a change to either has to be made here too. The names become part of the
// test names, where GoogleTest wants them unique and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Answers, IssuerDownloadsCaseTest,
    ::testing::Values(DownloadCase{"Der", Served::Der, 1, "1 certificate"},
                      DownloadCase{"Pkcs7CertsOnly", Served::Pkcs7, 2, "2 certificates"},
                      DownloadCase{"PemBundle", Served::PemBundle, 2, "2 certificates"},
                      DownloadCase{"Garbage", Served::Garbage, 0,
                                   "no certificate in the answer (neither DER, PKCS#7 nor PEM)"},
                      DownloadCase{"DerWithTrailingBytes", Served::TrailingBytes, 0,
                                   "no certificate in the answer (neither DER, PKCS#7 nor PEM)"},
                      DownloadCase{"TooLarge", Served::TooLarge, 0,
                                   "larger than 1048576 bytes, not read"},
                      DownloadCase{"Trickled", Served::Trickled, 0, "no answer within 1 s"},
                      DownloadCase{"Hangs", Served::Hangs, 0, "no answer within 1 s"},
                      DownloadCase{"NotFound", Served::NotFound, 0, "HTTP status 404"}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return info.param.name; });

// Other tests here build on these defaults: the address test expects its fourth download to be
// refused, and the oversized case names the byte limit in its event.
TEST_F(IssuerDownloadsTest, TheDefaultLimits) {
    const IssuerDownloadLimits limits;
    EXPECT_EQ(limits.maxFetches, 3u);
    EXPECT_EQ(limits.maxBytes, 1024u * 1024u);
    EXPECT_EQ(limits.timeout, std::chrono::seconds(10));
}

TEST_F(IssuerDownloadsTest, EachAddressIsFetchedOnceAndThreeFetchesInAll) {
    // The answers are used in order. The first user causes a.cer (issuing CA) and b.cer (root) to
    // be fetched. For the second, b.cer is already known, c.cer is the third fetch, and d.cer
    // would be the fourth, so it is refused.
    RepoServer& server = Serve({{.body = AsText(ToDer(issuing_.get()))},
                                {.body = ToPem(root_.get())},
                                {.body = AsText(ToDer(issuing_.get()))}});
    const std::string base = server.BaseUrl();
    const X509Ptr first = UserNaming({base + "/a.cer", base + "/b.cer"}, "First");
    const X509Ptr second =
        UserNaming({base + "/b.cer", base + "/c.cer", base + "/d.cer"}, "Second");
    IssuerDownloads downloads;
    // Calls made through this wrapper count in downloads itself, as the FetchCount check below
    // shows.
    const auto fetch = AsIssuerFetch(downloads);

    const std::vector<X509*> ofFirst = fetch(first.get());
    ASSERT_EQ(ofFirst.size(), 2u);
    EXPECT_TRUE(IsIssuing(ofFirst[0]));
    EXPECT_TRUE(IsRoot(ofFirst[1]));
    const std::vector<X509*> ofSecond = fetch(second.get());
    ASSERT_EQ(ofSecond.size(), 2u);
    // Comparing pointers shows that an address asked for twice yields the object held since the
    // first time, not a second parse of it.
    EXPECT_EQ(ofSecond[0], ofFirst[1]);  // b's root, the very same certificate
    EXPECT_TRUE(IsIssuing(ofSecond[1]));
    // Asked again: the same certificates, nothing fetched and nothing logged again.
    EXPECT_EQ(fetch(first.get()), ofFirst);
    // The refusal of d.cer is remembered as well: this second call asks for it again, yet one
    // event for it is expected below.
    EXPECT_EQ(fetch(second.get()), ofSecond);

    std::vector<std::string> paths;
    for (const RecordedRequest& request : server.Requests()) paths.push_back(request.path);
    EXPECT_THAT(paths, ElementsAre("/a.cer", "/b.cer", "/c.cer"));
    EXPECT_EQ(downloads.FetchCount(), 3u);
    const std::string prefix = "Issuer certificate download from " + base;
    EXPECT_THAT(EventTexts(),
                ElementsAre(prefix + "/a.cer: 1 certificate", prefix + "/b.cer: 1 certificate",
                            prefix + "/c.cer: 1 certificate",
                            prefix + "/d.cer: not fetched: 3 downloads were made already"));
}

TEST_F(IssuerDownloadsTest, OnlyHttpAndHttpsAddressesAreFetched) {
    RepoServer& server = Serve({{.body = AsText(ToDer(issuing_.get()))}});
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::string> refused{"ldap://" + hostPort + "/cn=Ardenta?cACertificate",
                                           "ftp://" + hostPort + "/issuing.cer",
                                           "file:///etc/ssl/certs/ca-certificates.crt"};
    std::vector<std::string> named = refused;
    // The address that can be fetched comes last, so it is reached only after three refusals. If a
    // refusal counted as a fetch, the limit of one would be spent by then.
    named.push_back(server.BaseUrl() + "/issuing.cer");
    const X509Ptr user = UserNaming(named);
    // The refused addresses do not use up the one fetch allowed here.
    IssuerDownloads downloads(IssuerDownloadLimits{.maxFetches = 1});

    const std::vector<X509*> issuers = downloads.IssuersOf(user.get());
    ASSERT_EQ(issuers.size(), 1u);
    EXPECT_TRUE(IsIssuing(issuers[0]));
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(downloads.FetchCount(), 1u);
    const std::vector<std::string> events = EventTexts();
    // Three refusals and one download, each with its own event. The loop below relies on them
    // being in the order of the addresses.
    ASSERT_EQ(events.size(), 4u);
    for (size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(events[i], "Issuer certificate download from " + refused[i] +
                                 ": not fetched: only http and https addresses are");
    }
}

TEST_F(IssuerDownloadsTest, EventsShowNoCredentialsAndNoControlCharacters) {
    RepoServer& server = Serve({{.body = AsText(ToDer(issuing_.get()))}});
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    // One address carries a user name and password, the other raw control characters. In these
    // literals the "]" and the "." end the hex escapes; a hex digit placed right after one would
    // be read as part of it.
    const X509Ptr user = UserNaming({"http://aia:s3cret@" + hostPort + "/issuing.cer",
                                     "http://" + hostPort + "/\x1b]0;owned\x07.cer"});
    IssuerDownloads downloads;
    // Only the first address yields a certificate. What happens to the second is left open, which
    // is why its event is compared just up to the colon before the outcome.
    EXPECT_EQ(downloads.IssuersOf(user.get()).size(), 1u);

    const std::vector<std::string> events = EventTexts();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "Issuer certificate download from http://" + hostPort +
                             "/issuing.cer: 1 certificate");
    EXPECT_THAT(events[1], HasSubstr("http://" + hostPort + "/\\x1b]0;owned\\x07.cer: "));
    for (const std::string& event : events) {
        EXPECT_THAT(event, Not(HasSubstr("s3cret")));
        EXPECT_EQ(event.find_first_of("\x1b\x07\n\r"), std::string::npos) << event;
    }
}

TEST_F(IssuerDownloadsTest, WithoutAddressesNothingIsFetched) {
    const X509Ptr user = UserNaming({});
    IssuerDownloads downloads;
    EXPECT_THAT(downloads.IssuersOf(user.get()), IsEmpty());
    // A null certificate is accepted and treated like one without addresses: no issuers, no fetch
    // and no event.
    EXPECT_THAT(downloads.IssuersOf(nullptr), IsEmpty());
    EXPECT_EQ(downloads.FetchCount(), 0u);
    EXPECT_THAT(EventTexts(), IsEmpty());
}

TEST_F(IssuerDownloadsTest, HttpsIsVerifiedAgainstTheRepositoryAnchors) {
    // The two false arguments mean no stalling and no plain HTTP, so this server speaks TLS.
    RepoServer& server = Serve({{.body = AsText(ToDer(issuing_.get()))}}, false, false);
    const std::string url = server.BaseUrl() + "/issuing.cer";
    const X509Ptr user = UserNaming({url});

    {
        // The server's authority is neither the system's nor the repository's: no download.
        IssuerDownloads downloads;
        EXPECT_THAT(downloads.IssuersOf(user.get()), IsEmpty());
        // The failed handshake counts as a fetch, and the address counts as asked. The second
        // attempt therefore needs an IssuerDownloads of its own, as the first would not fetch it
        // again.
        EXPECT_EQ(downloads.FetchCount(), 1u);
    }
    setenv("CERTREFRESH_CA_FILE", pki_.caFile.c_str(), 1);
    IssuerDownloads downloads;
    const std::vector<X509*> issuers = downloads.IssuersOf(user.get());
    // Unset before the checks, because a failing ASSERT returns at once and would leave the
    // variable set for the tests that follow.
    unsetenv("CERTREFRESH_CA_FILE");
    ASSERT_EQ(issuers.size(), 1u);
    EXPECT_TRUE(IsIssuing(issuers[0]));

    const std::vector<std::string> events = EventTexts();
    ASSERT_EQ(events.size(), 2u);
    // Only the beginning is compared; the reason after "failed: " is not pinned down by this test.
    EXPECT_THAT(events[0], HasSubstr("Issuer certificate download from " + url + ": failed: "));
    EXPECT_EQ(events[1], "Issuer certificate download from " + url + ": 1 certificate");
    // The refused handshake sent no request; the verified one sent exactly one.
    EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
