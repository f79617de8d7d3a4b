// A renewal is only worth something when the programs that use the certificate can still
// sign in with it. One table of store × client: after each renewal by certrefresh-cli, an
// independent TLS client signs in with the renewed store to a local server that requires a
// client certificate from the test authority, and the server must have seen the NEW
// certificate.

#include <openssl/pkcs12.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "support/BackgroundProcess.h"
#include "support/TestPki.h"
#include "token/SoftHsmToken.h"

using namespace TestSupport;

namespace {

// The empty line ends the request. HTTP/1.0 without keep-alive means the connection closes after
// the answer, so a client that reads to the end can finish.
constexpr const char* kRequest = "GET / HTTP/1.0\r\n\r\n";
constexpr const char* kPin = "123456";
constexpr const char* kPassword = "client s3cret";
constexpr const char* kTokenLabel = "CertRefresh Clients";
// The same label as kTokenLabel with its space percent-encoded, as a PKCS#11 URI needs it. The two
// have to change together.
constexpr const char* kTokenUriLabel = "CertRefresh%20Clients";

// `openssl s_server -www` on 127.0.0.1 at a port the system picks, requiring a client
// certificate that verifies with `caFile` within `depth` CA certificates; its answer page
// shows the certificate it received. Stopped when the object goes.
class TlsServer {
  public:
    // Returns once the server accepts connections, so a client may connect right after
    // construction. It throws when no port was announced within 30 seconds.
    TlsServer(const std::filesystem::path& folder, const std::filesystem::path& certificate,
              const std::filesystem::path& key, const std::filesystem::path& caFile,
              int depth = 1) {
        const auto output = folder / "s_server.out";
        // Port 0 lets the system choose, so parallel test runs do not collide. The capital -Verify
        // makes the client certificate mandatory, and -verify_return_error ends the handshake when
        // it does not verify instead of going on.
        process_ = SpawnWithInputPipe(
            {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate.string(), "-key",
             key.string(), "-CAfile", caFile.string(), "-Verify", std::to_string(depth),
             "-verify_return_error", "-www"},
            output, folder / "s_server.err", "openssl s_server");
        const std::regex accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            std::smatch match;
            const std::string text = ReadFileText(output);
            if (std::regex_search(text, match, accept)) {
                port_ = match[1];
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A constructor that throws gets no destructor call, so the child has to be stopped here.
        Stop();
        throw std::runtime_error("openssl s_server did not start");
    }
    ~TlsServer() { Stop(); }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    const std::string& port() const { return port_; }

  private:
    void Stop() {
        // kill() with pid 0 or -1 would signal a whole group of processes, so such a value must
        // never get past this line. Setting pid to -1 at the end also makes a second call do
        // nothing.
        if (process_.pid <= 0) return;
        kill(process_.pid, SIGTERM);
        // Waiting collects the child's exit status, so no zombie process stays behind.
        waitpid(process_.pid, nullptr, 0);
        close(process_.stdinPipe);
        process_.pid = -1;
    }

    SpawnedProcess process_;
    std::string port_;
};

// One client's sign-in: the server's answer page (with the certificate it received).
using Client = std::function<ProcessResult()>;

// The name labels failures in the trace. The function is called inside ExpectSignIns, so it may
// capture the test's local variables by reference.
struct ClientCase {
    std::string name;
    Client signIn;
};

// Each test fills one kind of store with an old certificate, lets the program renew it, and passes
// ways to sign in from that store to ExpectSignIns. The test parameter is the type of the user
// keys; the server's key is P-256 in either case.
class ClientTableTest : public CliTest, public ::testing::WithParamInterface<KeyType> {
  protected:
    // The four user keys have different indexes, so a certificate found in one store cannot fit
    // the key of another. The CliTest base is built first, which is why Path() already works here.
    ClientTableTest()
        : token(kTokenLabel, kPin, "12345678"),
          authority(AcceptedAuthority()),
          pfxKey(GetTestKey(GetParam(), 140)),
          nssKey(GetTestKey(GetParam(), 141)),
          cardKey(GetTestKey(GetParam(), 142)),
          bareCardKey(GetTestKey(GetParam(), 143)) {
        WritePemFile(Path("ca.pem"), authority.certificate.get());
        EVP_PKEY* serverKey = GetTestKey(KeyType::EcP256, 144);
        const X509Ptr serverCertificate =
            IssueUserCertificate(authority, serverKey, "127.0.0.1", 1, 30);
        WritePemFile(Path("server.pem"), serverCertificate.get());
        WritePrivateKeyPemFile(Path("server.key"), serverKey);
        // tstclnt reads its request from this file. The PIN and password files below go to the
        // program by path, through --pin-file and --password-file.
        WriteFile(Path("request.txt"), std::string(kRequest));
        WriteFile(Path("pin.txt"), std::string(kPin) + "\n");
        WriteFile(Path("password.txt"), std::string(kPassword) + "\n");
    }

    // Ten days of validity remain, against 700 for Renewed(). The digital signature usage is there
    // because a TLS client proves its key by signing in the handshake.
    X509Ptr Old(EVP_PKEY* key, const std::string& name) {
        return IssueUserCertificate(authority, key, name, 300, 10, KeyUsage::kDigitalSignature);
    }
    X509Ptr Renewed(EVP_PKEY* key, const std::string& name) {
        return IssueUserCertificate(authority, key, name, 1, 700, KeyUsage::kDigitalSignature);
    }

    // Returns void because ASSERT_EQ requires it. A failed assertion leaves this helper and not
    // the test that called it.
    void Renew(const std::vector<std::string>& arguments, X509* renewed) {
        WriteCertificateZip(Path("renewed.zip"), {renewed});
        std::vector<std::string> all = arguments;
        all.insert(all.end(), {"--zip", Path("renewed.zip").string(), "--yes"});
        const Run run = RunCli(all);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    }

    // Every client signs in; the server (trusting `caFile`) must have received `renewed`,
    // not `old`.
    void ExpectSignIns(const std::vector<ClientCase>& clients, X509* old, X509* renewed,
                       const std::string& caFile = "ca.pem", int depth = 1) {
        const TlsServer server(folder.path(), Path("server.pem"), Path("server.key"), Path(caFile),
                               depth);
        // Set before any client runs: the sign-in functions read port at the moment they are
        // called, not when the test creates them.
        port = server.port();
        for (const ClientCase& client : clients) {
            SCOPED_TRACE(client.name);
            const ProcessResult result = client.signIn();
            // The answer page prints this heading above the certificate it received. Its absence
            // means that the sign-in failed or brought no certificate, and the ASSERT then skips
            // the remaining clients. The client's exit code is not checked, since the page is the
            // proof.
            const size_t shown = result.output.find("Client certificate");
            ASSERT_NE(shown, std::string::npos) << result.output << result.errors;
            // Cutting here keeps a client's own messages, printed before the page, out of the
            // comparison.
            const std::string page = result.output.substr(shown);
            // Old and renewed certificate may share key and subject, so the whole PEM text is
            // compared: it differs as soon as any byte of the certificate does.
            EXPECT_TRUE(Contains(page, ToPem(renewed))) << page;
            EXPECT_FALSE(Contains(page, ToPem(old))) << page;
            EXPECT_TRUE(Contains(page, "Serial Number:")) << page;
        }
    }

    // -k skips the check of the server's certificate, since these tests are about the client's.
    // -sS hides the progress display but keeps error messages, and the time limit ends a
    // connection that hangs.
    ProcessResult Curl(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"curl", "-sS", "-k", "--max-time", "20"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back("https://127.0.0.1:" + port + "/");
        return RunProcess(argv);
    }
    ProcessResult GnutlsCli(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment = {}) {
        // --insecure goes on even if the server's certificate does not verify. The request is sent
        // through standard input.
        std::vector<std::string> argv = {"gnutls-cli", "--insecure", "-p", port, "127.0.0.1"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessOptions options;
        options.input = kRequest;
        options.environment = environment;
        return RunProcess(argv, options);
    }
    // tstclnt does not stop at the end of a piped input: its request comes from a file.
    ProcessResult Tstclnt(const std::string& database, const std::vector<std::string>& arguments) {
        // The first argument after the script becomes $0, here the request file, and the rest
        // become "$@", which keeps "Client Cert" one argument. timeout ends the client after 20
        // seconds, and -o accepts the server's certificate despite errors.
        std::vector<std::string> argv = {"sh",
                                         "-c",
                                         "exec timeout 20 tstclnt \"$@\" < \"$0\"",
                                         Path("request.txt").string(),
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         port,
                                         "-d",
                                         database,
                                         "-o"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunProcess(argv);
    }

    SoftHsmToken token;
    TestAuthority authority;
    EVP_PKEY* pfxKey;
    EVP_PKEY* nssKey;
    EVP_PKEY* cardKey;
    EVP_PKEY* bareCardKey;
    // Empty until ExpectSignIns starts a server, then the port of the latest one.
    std::string port;
};

// Takes the path from the line after the heading, so it depends on the program's English wording.
// The loop stops one line early because a heading on the last line has no path after it; the
// result is then empty.
std::string NewPfxPath(const std::string& out) {
    const std::vector<std::string> lines = Lines(out);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] == "New PFX, P12 file") return lines[i + 1];
    }
    return {};
}

}  // namespace

TEST_P(ClientTableTest, PfxFile) {
    const X509Ptr old = Old(pfxKey, "Pfx User");
    const X509Ptr renewed = Renewed(pfxKey, "Pfx User");
    WritePkcs12WithOpenssl(Path("user.p12"), pfxKey, old.get(), std::string(kPassword));
    WriteCertificateZip(Path("renewed.zip"), {renewed.get()});
    const Run run =
        RunCli({"--pfx", Path("user.p12").string(), "--password-file",
                Path("password.txt").string(), "--zip", Path("renewed.zip").string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string renewedFile = NewPfxPath(run.out);
    ASSERT_FALSE(renewedFile.empty()) << run.out;

    // GnuTLS reads the renewed file itself; its key stays encrypted until the client asks.
    const ProcessResult unpacked = RunProcess(
        {"certtool", "--p12-info", "--inder", "--password", kPassword, "--infile", renewedFile});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.errors;
    // The dump holds certificate and key together, so gnutls-cli gets the same file for both
    // options below. GNUTLS_PIN supplies the password for the encrypted key.
    WriteFile(Path("renewed-p12.pem"), unpacked.output);
    const std::string pem = Path("renewed-p12.pem").string();
    ExpectSignIns(
        {{"curl --cert-type P12",
          [&] {
              // curl splits this argument at the colon into file and password.
              return Curl({"--cert-type", "P12", "--cert", renewedFile + ":" + kPassword});
          }},
         {"gnutls-cli",
          [&] {
              return GnutlsCli({"--x509certfile", pem, "--x509keyfile", pem},
                               {std::string("GNUTLS_PIN=") + kPassword});
          }}},
        old.get(), renewed.get());
}

// A certificate file beside its key, as curl, git and OpenVPN take them: the renewed file
// is used as it is written, with the same key file.
TEST_P(ClientTableTest, PemFile) {
    const X509Ptr old = Old(pfxKey, "Pem User");
    const X509Ptr renewed = Renewed(pfxKey, "Pem User");
    WritePemFile(Path("user.pem"), old.get());
    WritePrivateKeyPemFile(Path("user.key"), pfxKey);
    WriteCertificateZip(Path("renewed.zip"), {renewed.get()});
    const Run run = RunCli({"--pem", Path("user.pem").string(), "--zip",
                            Path("renewed.zip").string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::string renewedFile;
    // The renewed file is found by its name in the test's folder: the prefix "user_" leaves out
    // "user.pem", the old file, and the extension leaves out other kinds of file.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("user_", 0) == 0 && entry.path().extension() == ".pem") {
            renewedFile = entry.path().string();
        }
    }
    ASSERT_FALSE(renewedFile.empty()) << run.out;
    ExpectSignIns({{"curl --cert --key",
                    [&] {
                        // The key file is the one written before the renewal, so this sign-in
                        // fails if the new certificate does not belong to it.
                        return Curl({"--cert", renewedFile, "--key", Path("user.key").string()});
                    }}},
                  old.get(), renewed.get());
}

TEST_P(ClientTableTest, NssDatabase) {
    const X509Ptr old = Old(nssKey, "Nss User");
    const X509Ptr renewed = Renewed(nssKey, "Nss User");
    CertutilDatabase database(Path("nssdb"));
    database.ImportWithKey("Client Cert", nssKey, old.get());
    // C trusts the authority for server certificates and T for client certificates. The check with
    // -V below needs the second, since it verifies for use as a client.
    database.Certutil({"-A", "-n", "Test CA", "-t", "CT,,", "-i", Path("ca.pem").string()});
    Renew({"--nssdb", database.directory().string()}, renewed.get());

    // The renewed certificate is a valid client certificate under the nickname the user knows.
    const std::string verified = database.Certutil({"-V", "-u", "C", "-n", "Client Cert"});
    EXPECT_TRUE(Contains(verified, "certificate is valid")) << verified;
    ExpectSignIns({{"tstclnt by nickname",
                    [&] {
                        // The same nickname as before the renewal has to lead to the new
                        // certificate, so a user's settings can stay as they are.
                        return Tstclnt(database.Spec(), {"-n", "Client Cert"});
                    }}},
                  old.get(), renewed.get());
}

// The card's module added to an NSS database, gnutls-cli through p11-kit and curl through
// the PKCS#11 engine; for a key that had a certificate and one that had none.
TEST_P(ClientTableTest, SmartCard) {
    const X509Ptr old = Old(cardKey, "Card User");
    const X509Ptr renewed = Renewed(cardKey, "Card User");
    // A certificate for the key that has none yet. It carries the same subject as the other
    // renewal, so only the key tells the two apart.
    const X509Ptr installed = Renewed(bareCardKey, "Card User");
    // Objects on a token belong together by their id, so private and public key share "01" or
    // "02". Key "02" gets no certificate, which makes the program install one there instead of
    // replacing one.
    for (const auto& [key, id, label] :
         {std::tuple{cardKey, "01", "Signing"}, std::tuple{bareCardKey, "02", "Bare"}}) {
        const std::string prefix = token.File(id);
        WritePrivateKeyDerFile(prefix + ".key.der", key);
        WritePublicKeyDerFile(prefix + ".pub.der", key);
        token.WriteObject(prefix + ".key.der", "privkey", id, label);
        token.WriteObject(prefix + ".pub.der", "pubkey", id, label);
    }
    // The old certificate as the card vendor's tool wrote it, with issuer and serial number.
    WriteDerFile(token.File("old.der"), old.get());
    token.WriteObject(token.File("old.der"), "cert", "01", "Signing");
    // The issuing CA's certificate, as cards carry it: the bare key takes a certificate only
    // from an issuing CA at hand to check its signature.
    WriteDerFile(token.File("ca.der"), authority.certificate.get());
    // The id "a0" differs from both key ids, so the CA certificate is not taken for the
    // certificate of a key.
    token.WriteObject(token.File("ca.der"), "cert", "a0", "Issuing CA");
    WriteCertificateZip(Path("renewed.zip"), {renewed.get(), installed.get()});
    const Run run =
        RunCli({"--store", "card", "--module", SoftHsmToken::kModulePath, "--pin-file",
                Path("pin.txt").string(), "--zip", Path("renewed.zip").string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    // A fresh database with nothing imported: a user certificate that NSS finds can come only from
    // the card's module. -force keeps modutil from asking for confirmation.
    CertutilDatabase database(Path("nssdb-card"));
    const ProcessResult added = RunProcess({"modutil", "-dbdir", database.Spec(), "-add", "card",
                                            "-libfile", SoftHsmToken::kModulePath, "-force"});
    ASSERT_EQ(added.exitCode, 0) << added.output << added.errors;
    // "-h all" lists the certificates of every token, where certutil otherwise shows those of the
    // database itself.
    const std::string listing = database.Certutil({"-L", "-h", "all"});
    for (const std::string label : {"Signing", "Bare"}) {
        SCOPED_TRACE(label);
        // NSS names a certificate on a token by token label and object label, for example
        // "CertRefresh Clients:Signing".
        EXPECT_TRUE(Contains(listing, std::string(kTokenLabel) + ":" + label)) << listing;
        const std::string object =
            std::string("pkcs11:token=") + kTokenUriLabel + ";object=" + label;
        // For "Bare" the old certificate passed below belongs to the other key, so the check also
        // shows that no client picked the neighbouring key's old certificate.
        X509* expected = label == "Signing" ? renewed.get() : installed.get();
        ExpectSignIns(
            {{"NSS tstclnt",
              [&] {
                  return Tstclnt(database.Spec(),
                                 {"-n", std::string(kTokenLabel) + ":" + label, "-w", kPin});
              }},
             {"gnutls-cli through p11-kit",
              [&] {
                  // The label alone matches several objects, so type selects the certificate or
                  // the private key. The PIN follows "?" as a query attribute of the URI.
                  return GnutlsCli({"--x509certfile", object + ";type=cert", "--x509keyfile",
                                    object + ";type=private?pin-value=" + kPin});
              }},
             {"curl with the PKCS#11 engine",
              [&] {
                  // ENG makes curl treat both names as objects of the engine, not as files. In
                  // contrast to the gnutls-cli call, the PIN is joined with ";" here.
                  return Curl({"--engine", "pkcs11", "--cert-type", "ENG", "--cert",
                               object + ";type=cert", "--key-type", "ENG", "--key",
                               object + ";type=private;pin-value=" + kPin});
              }}},
            old.get(), expected);
    }
}

// After a renewal by another issuing CA of the authority, a server that trusts only the
// root still takes each store's renewed certificate: the CA certificate that verified the
// renewal (delivered in the ZIP) went into the store with it, once, and no root was added.
namespace {

// The fingerprints of the CA certificates of a PKCS#12 file, in file order.
std::vector<std::string> Pkcs12Chain(const std::string& file) {
    const std::string bytes = ReadFileText(file);
    // d2i_PKCS12 moves the pointer it is given past the data, so it gets a cursor of its own.
    const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())), PKCS12_free);
    std::vector<std::string> fingerprints;
    // A file that cannot be read or opened with kPassword gives an empty list, which then fails
    // the caller's comparison.
    if (!p12) return fingerprints;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (PKCS12_parse(p12.get(), kPassword, &key, &certificate, &chain) != 1) return fingerprints;
    // Without CA certificates chain stays null and sk_X509_num returns -1, so the loop does not
    // run.
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        fingerprints.push_back(GetCertificateFingerprint(sk_X509_value(chain, i)));
    }
    // PKCS12_parse hands key, certificate and chain over to the caller. The fingerprints are
    // strings by now, so they outlive the chain.
    EVP_PKEY_free(key);
    X509_free(certificate);
    sk_X509_pop_free(chain, X509_free);
    return fingerprints;
}

// The lines of `listing` that start with `name`.
std::vector<std::string> LinesNamed(const std::string& listing, const std::string& name) {
    std::vector<std::string> named;
    for (const std::string& line : Lines(listing)) {
        if (line.rfind(name, 0) == 0) named.push_back(line);
    }
    return named;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST_P(ClientTableTest, PfxFileRenewedByAnotherIssuingCa) {
    const TestPki pki;
    WritePemFile(Path("root.pem"), pki.root.get());
    const X509Ptr old =
        TestPki::Issue(pfxKey, "Pfx User", pki.issuing.get(), pki.issuingKey, -300, 10);
    const X509Ptr renewed =
        TestPki::Issue(pfxKey, "Pfx User", pki.otherIssuing.get(), pki.otherIssuingKey, -1, 700);
    // The PKCS#12 file starts with the full old chain, so the comparison below shows both that the
    // new issuing CA was added and that nothing was lost.
    WritePkcs12WithChain(Path("user.p12"), pfxKey, old.get(), {pki.issuing.get(), pki.root.get()},
                         kPassword);
    // The other issuing CA has to travel in the ZIP, because neither the old file nor the server
    // holds it.
    WriteCertificateZip(Path("renewed.zip"), {renewed.get(), pki.otherIssuing.get()});
    const Run run =
        RunCli({"--pfx", Path("user.p12").string(), "--password-file",
                Path("password.txt").string(), "--zip", Path("renewed.zip").string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string renewedFile = NewPfxPath(run.out);
    ASSERT_FALSE(renewedFile.empty()) << run.out;

    // The new issuing CA first, then the old chain as it was.
    EXPECT_EQ(Pkcs12Chain(renewedFile),
              (std::vector<std::string>{GetCertificateFingerprint(pki.otherIssuing.get()),
                                        GetCertificateFingerprint(pki.issuing.get()),
                                        GetCertificateFingerprint(pki.root.get())}));
    // The server knows just the root, so the client has to send the issuing CA's certificate
    // itself. Depth 2 allows the two CA certificates above the user's: issuing CA and root.
    ExpectSignIns(
        {{"curl --cert-type P12",
          [&] {
              return Curl({"--cert-type", "P12", "--cert", renewedFile + ":" + kPassword});
          }}},
        old.get(), renewed.get(), "root.pem", 2);
}

TEST_P(ClientTableTest, NssDatabaseRenewedByAnotherIssuingCa) {
    const TestPki pki;
    WritePemFile(Path("root.pem"), pki.root.get());
    const X509Ptr old =
        TestPki::Issue(nssKey, "Nss User", pki.issuing.get(), pki.issuingKey, -300, 10);
    const X509Ptr renewed =
        TestPki::Issue(nssKey, "Nss User", pki.otherIssuing.get(), pki.otherIssuingKey, -1, 700);
    CertutilDatabase database(Path("nssdb"));
    database.ImportWithKey("Client Cert", nssKey, old.get());
    database.ImportCertificate("Old Issuing CA", pki.issuing.get());
    // The nickname "Root CA" is shorter than the name searched for further down, so a second copy
    // stored under that longer name would stand out in the listing.
    database.Certutil({"-A", "-n", "Root CA", "-t", "C,,", "-i", Path("root.pem").string()});
    WriteCertificateZip(Path("renewed.zip"), {renewed.get(), pki.otherIssuing.get()});
    const Run run = RunCli(
        {"--nssdb", database.directory().string(), "--zip", Path("renewed.zip").string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    // Once, under its own name, without any trust; the root kept its own.
    const std::string listing = database.Certutil({"-L"});
    const std::vector<std::string> added = LinesNamed(listing, TestPki::kOtherIssuingName);
    // ASSERT, because front() below needs an element.
    ASSERT_EQ(added.size(), 1u) << listing;
    // certutil may pad the line with spaces at its end, and the next check looks at the last three
    // characters.
    const std::string line = added.front().substr(0, added.front().find_last_not_of(' ') + 1);
    // The space before the commas matters: with trust "CT,," the line would end in "T,,", so " ,,"
    // shows that the first field is empty too.
    EXPECT_EQ(line.substr(line.size() - 3), " ,,") << listing;
    // Lines are matched from their start, so a root listed under a longer name that merely ends in
    // "Root CA" is not counted here but by the next check.
    EXPECT_EQ(LinesNamed(listing, "Root CA").size(), 1u) << listing;
    EXPECT_EQ(CountOf(listing, "Ardenta Root CA"), 0u) << listing;
    ExpectSignIns({{"tstclnt by nickname",
                    [&] {
                        return Tstclnt(database.Spec(), {"-n", "Client Cert"});
                    }}},
                  old.get(), renewed.get(), "root.pem", 2);
}

TEST_P(ClientTableTest, SmartCardRenewedByAnotherIssuingCa) {
    const TestPki pki;
    WritePemFile(Path("root.pem"), pki.root.get());
    const X509Ptr old =
        TestPki::Issue(cardKey, "Card User", pki.issuing.get(), pki.issuingKey, -300, 10);
    const X509Ptr renewed =
        TestPki::Issue(cardKey, "Card User", pki.otherIssuing.get(), pki.otherIssuingKey, -1, 700);
    const std::string prefix = token.File("01");
    WritePrivateKeyDerFile(prefix + ".key.der", cardKey);
    WritePublicKeyDerFile(prefix + ".pub.der", cardKey);
    token.WriteObject(prefix + ".key.der", "privkey", "01", "Signing");
    token.WriteObject(prefix + ".pub.der", "pubkey", "01", "Signing");
    WriteDerFile(token.File("old.der"), old.get());
    // The certificate takes the id of its key, "01", which ties the two together on the token.
    token.WriteObject(token.File("old.der"), "cert", "01", "Signing");
    // The card as issued: the old issuing CA and the root beside the user's certificate.
    WriteDerFile(token.File("ca.der"), pki.issuing.get());
    token.WriteObject(token.File("ca.der"), "cert", "a0", "Issuing CA");
    WriteDerFile(token.File("root.der"), pki.root.get());
    // Ids "a0" and "a1" keep the CA certificates apart from the user's key. The label "Root CA"
    // lets a second root under the longer name be told from this one.
    token.WriteObject(token.File("root.der"), "cert", "a1", "Root CA");
    WriteCertificateZip(Path("renewed.zip"), {renewed.get(), pki.otherIssuing.get()});
    const Run run =
        RunCli({"--store", "card", "--module", SoftHsmToken::kModulePath, "--pin-file",
                Path("pin.txt").string(), "--zip", Path("renewed.zip").string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    // The new issuing CA once, under its name; no second root.
    const std::string objects = token.ListObjects();
    // The text includes the spaces that the listing puts after "label:", so the match starts at
    // the beginning of the label and depends on that layout.
    EXPECT_EQ(CountOf(objects, std::string("label:      ") + TestPki::kOtherIssuingName), 1u)
        << objects;
    EXPECT_EQ(CountOf(objects, "label:      Ardenta Root CA"), 0u) << objects;

    // NSS (Firefox, Thunderbird) with the card's module: it finds the issuing CA on the card.
    CertutilDatabase database(Path("nssdb-card"));
    // No CA certificate is imported into this database, so the issuing CA that the server needs
    // can reach NSS only through the card's module.
    const ProcessResult added = RunProcess({"modutil", "-dbdir", database.Spec(), "-add", "card",
                                            "-libfile", SoftHsmToken::kModulePath, "-force"});
    ASSERT_EQ(added.exitCode, 0) << added.output << added.errors;
    ExpectSignIns({{"NSS tstclnt",
                    [&] {
                        return Tstclnt(database.Spec(),
                                       {"-n", std::string(kTokenLabel) + ":Signing", "-w", kPin});
                    }}},
                  old.get(), renewed.get(), "root.pem", 2);
}

// Runs each test above once per key type.
INSTANTIATE_TEST_SUITE_P(Keys, ClientTableTest,
                         ::testing::Values(KeyType::Rsa2048, KeyType::EcP256),
                         [](const auto& info) {
                             // The names become part of the test names, so they have to be unique
                             // and made of letters, digits or underscores. A third key type would
                             // need its own branch, since anything but Rsa2048 is named "EcP256".
                             return info.param == KeyType::Rsa2048 ? "Rsa2048" : "EcP256";
                         });
