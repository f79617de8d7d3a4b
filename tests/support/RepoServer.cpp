/*
 * Prepares certificates for a local Python repository server, runs that server as a child process
 * and reads back the requests it recorded. The constructor turns the options into a command line,
 * starts the script and blocks until a port file appears, so a constructed object has a usable
 * port. The server's folder is the meeting point: port, scripted answers, output and request
 * records are files in it. The functions at the end point this process at the server through
 * environment variables, which stay set afterwards.
 */
#include "support/RepoServer.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/BackgroundProcess.h"
#include "support/CertFactory.h"

extern char** environ;

namespace TestSupport {
namespace {

constexpr const char* kRepositoryPath = "/razavevozedtar/certsearch_json.php?func=search";

// A file that cannot be opened reads as empty text.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// GeneralNames for subjectAltName, DER.
std::vector<unsigned char> AltNamesDer(ServerNames names) {
    std::string entries;
    auto add = [&](char tag, const std::string& value) {
        entries += tag;
        // The length is a single byte, which in DER holds only up to 127; a longer name would need
        // the multi-byte form.
        entries += static_cast<char>(value.size());
        entries += value;
    };
    if (names == ServerNames::Loopback) {
        add('\x87', std::string("\x7f\x00\x00\x01", 4));  // iPAddress
        add('\x82', "localhost");                         // dNSName
    } else {
        add('\x82', "repository.elsewhere.example");
    }
    // Wraps the entries in a SEQUENCE. For Loopback the address takes 2 + 4 bytes and the name 2 +
    // 9, so the length byte is 17; for the other name it is 2 + 28 = 30.
    const std::string der = std::string("\x30") + static_cast<char>(entries.size()) + entries;
    return std::vector<unsigned char>(der.begin(), der.end());
}

std::string PythonInterpreter() {
    const char* configured = std::getenv("CERTREFRESH_PYTHON");
    // A variable that is set but empty counts as not set.
    return configured != nullptr && *configured != '\0' ? configured : "python3";
}

}  // namespace

ServerPki MakeServerPki(const std::filesystem::path& folder, const std::string& prefix,
                        const std::string& caName, size_t keyIndex, ServerNames names) {
    // Each `keyIndex` takes two neighbouring pool entries, 0 giving 100 and 101, 1 giving 102 and
    // 103, so different indexes share no key. The same index gives the same pair again.
    EVP_PKEY* caKey = GetTestKey(KeyType::EcP256, 2 * keyIndex + 100);
    EVP_PKEY* serverKey = GetTestKey(KeyType::EcP256, 2 * keyIndex + 101);
    X509Ptr ca = MakeCaCertificate(caName, caKey);

    CertOptions options;
    options.key = serverKey;
    options.subject = CommonNames({names == ServerNames::Loopback ? "localhost" : "elsewhere"});
    options.issuerCertificate = ca.get();
    options.issuerKey = caKey;
    options.basicConstraintsCa = false;
    options.keyUsage = KeyUsage::kDigitalSignature;
    options.extendedKeyUsage = std::vector<std::string>{Oid::kServerAuth};
    options.authorityKeyIdentifier = true;
    options.extraExtensions.push_back({"2.5.29.17", AltNamesDer(names), false});
    X509Ptr server = MakeCertificate(options);

    ServerPki pki{folder / (prefix + "-ca.pem"), folder / (prefix + "-server.pem"),
                  folder / (prefix + "-server.key")};
    WriteFile(pki.caFile, ToPem(ca.get()));
    // TLS servers expect their own certificate first in the file, then the issuers above it.
    WriteFile(pki.certificateFile, ToPem(server.get()) + ToPem(ca.get()));
    WritePrivateKeyPemFile(pki.keyFile, serverKey);
    return pki;
}

RepoServer::RepoServer(RepoServerOptions options) : options_(std::move(options)) {
    const std::filesystem::path& folder = options_.folder;
    // The port file, the record file and the output have fixed names, so two servers running at
    // once need separate folders.
    const auto portFile = folder / "server.port";
    std::vector<std::string> arguments{
        PythonInterpreter(),
        std::string(CERTREFRESH_SOURCE_DIR) + "/tests/support/repo_server.py",
        "--port-file",
        portFile.string(),
        "--record",
        (folder / "requests.jsonl").string(),
        "--exit-on-stdin-eof",
        "--verbose"};
    // One source of TLS identity is chosen: plain HTTP wins over a PKI made by the server, and
    // that wins over the files in `pki`.
    if (options_.plainHttp) {
        arguments.push_back("--plain");
    } else if (options_.makePkiFolder) {
        arguments.insert(arguments.end(), {"--make-pki", options_.makePkiFolder->string()});
    } else {
        arguments.insert(arguments.end(), {"--cert", options_.pki.certificateFile.string(), "--key",
                                           options_.pki.keyFile.string()});
    }
    // A certificate folder takes precedence; `responsesJson` is ignored when both are set. With
    // neither, the script gets no answer source on its command line.
    if (options_.certsDir) {
        arguments.insert(arguments.end(), {"--certs-dir", options_.certsDir->string()});
    } else if (options_.responsesJson) {
        WriteFile(folder / "responses.json", *options_.responsesJson);
        arguments.insert(arguments.end(), {"--responses", (folder / "responses.json").string()});
    }

    if (options_.stallHandshake) arguments.push_back("--stall-handshake");

    const SpawnedProcess process = SpawnWithInputPipe(
        arguments, folder / "server.out", folder / "server.err", "the repository server");
    pid_ = process.pid;
    stdinPipe_ = process.stdinPipe;

    // Waits for the port, giving up when the server has died or after a generous while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(portFile)) {
        int status = 0;
        // WNOHANG makes this a poll: 0 means the server is still running, its pid means it has
        // ended and is now reaped. Its error output then explains the failure better than a
        // timeout would.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the repository server stopped: " +
                                     ReadText(folder / "server.err"));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the repository server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The system picks the port, so this file is the only way to learn it.
    port_ = std::stoi(ReadText(portFile));
}

RepoServer::~RepoServer() {
    // Closing the pipe already asks the server to end, as it runs with --exit-on-stdin-eof; the
    // signal below covers one that does not react to that.
    if (stdinPipe_ >= 0) close(stdinPipe_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Reaps the child so that no zombie stays behind, and starts the wait again when a signal
        // interrupts it.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// An issuer's certificates are usually published over plain HTTP: the same server serves it.
std::string RepoServer::BaseUrl() const {
    return (options_.plainHttp ? "http://127.0.0.1:" : "https://127.0.0.1:") +
           std::to_string(port_);
}

std::string RepoServer::RepositoryUrl() const {
    return BaseUrl() + kRepositoryPath;
}

// Reads the whole record file anew on each call, one JSON object per line, so a later call also
// sees newer requests. Without a record file the result is empty.
std::vector<RecordedRequest> RepoServer::Requests() const {
    std::vector<RecordedRequest> requests;
    std::ifstream in(options_.folder / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
        rapidjson::Document entry;
        if (entry.Parse(line.data(), line.size()).HasParseError() || !entry.IsObject()) {
            throw std::runtime_error("bad request record: " + line);
        }
        RecordedRequest request;
        request.requestLine = entry["request_line"].GetString();
        request.method = entry["method"].GetString();
        request.path = entry["path"].GetString();
        request.version = entry["version"].GetString();
        for (const auto& header : entry["headers"].GetArray()) {
            request.headers.emplace_back(header[0].GetString(), header[1].GetString());
        }
        // The body was recorded as Latin-1 text: one character per byte.
        const auto& body = entry["body"];
        // Built with the explicit length because a recorded body may contain zero bytes.
        const std::string utf8(body.GetString(), body.GetStringLength());
        for (size_t i = 0; i < utf8.size(); ++i) {
            const auto byte = static_cast<unsigned char>(utf8[i]);
            if (byte < 0x80) {
                request.body += static_cast<char>(byte);
            } else {
                // Characters from 0x80 to 0xFF take two bytes in UTF-8: the low two bits of the
                // first and the low six of the second form the original byte. 0xE9 is stored as C3
                // A9, and (3 << 6) | 0x29 gives 0xE9 again. The extra ++i skips the second byte.
                const auto next = static_cast<unsigned char>(utf8[++i]);
                request.body += static_cast<char>(((byte & 0x03) << 6) | (next & 0x3f));
            }
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

void BypassProxies() {
    // Both spellings are cleared because HTTP clients differ in which one they read.
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        unsetenv(name);
    }
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
}

// The URL carries the port of this one server, so call it again after starting another.
void UseRepositoryServer(const RepoServer& server, const std::filesystem::path& caFile) {
    BypassProxies();
    setenv("CERTREFRESH_REPOSITORY_URL", server.RepositoryUrl().c_str(), 1);
    setenv("CERTREFRESH_CA_FILE", caFile.c_str(), 1);
}

}  // namespace TestSupport
