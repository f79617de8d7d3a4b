#pragma once

// Runs tests/support/repo_server.py, a local HTTPS server that stands in for the certificate
// repository (or, plain, for an issuer's HTTP server), and reads what it recorded. Each
// server lives in its own folder and listens on a port the system picked, so parallel tests
// never meet.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// A test certification authority and a server certificate issued by it, as PEM files.
struct ServerPki {
    std::filesystem::path caFile;
    std::filesystem::path certificateFile;  // the server certificate followed by the CA
    std::filesystem::path keyFile;
};

// Which names the server certificate is for.
enum class ServerNames {
    Loopback,   // IP 127.0.0.1 and DNS localhost
    Elsewhere,  // DNS repository.elsewhere.example only: a host name mismatch on 127.0.0.1
};

// Writes <prefix>-ca.pem, <prefix>-server.pem and <prefix>-server.key into `folder`. Keys come
// from the shared test key pool; `keyIndex` tells different authorities apart.
ServerPki MakeServerPki(const std::filesystem::path& folder, const std::string& prefix,
                        const std::string& caName, size_t keyIndex,
                        ServerNames names = ServerNames::Loopback);

struct RepoServerOptions {
    std::filesystem::path folder;  // port file, record file and the server's output go here
    ServerPki pki;
    // Instead of `pki`: the server makes its own authority and certificate in this folder
    // (repo_server.py --make-pki); clients trust <folder>/ca.pem.
    std::optional<std::filesystem::path> makePkiFolder;
    // Scripted answers (the JSON text of repo_server.py --responses), or
    std::optional<std::string> responsesJson;
    // the repository mode: certificates answered by key identifier from this folder.
    std::optional<std::filesystem::path> certsDir;
    // Connections are accepted but the TLS handshake (plain HTTP: the request) never gets an
    // answer.
    bool stallHandshake = false;
    // Plain HTTP without TLS; `pki` is not used.
    bool plainHttp = false;
};

struct RecordedRequest {
    std::string requestLine;
    std::string method;
    std::string path;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
};

class RepoServer {
  public:
    // Starts the server and waits until it listens; throws std::runtime_error when it fails.
    explicit RepoServer(RepoServerOptions options);
    RepoServer(const RepoServer&) = delete;
    RepoServer& operator=(const RepoServer&) = delete;
    ~RepoServer();

    int port() const { return port_; }
    std::string BaseUrl() const;        // "https://127.0.0.1:<port>" ("http://" when plain)
    std::string RepositoryUrl() const;  // the base with the repository's search path

    // The requests received so far.
    std::vector<RecordedRequest> Requests() const;

  private:
    RepoServerOptions options_;
    pid_t pid_ = -1;
    int stdinPipe_ = -1;  // closing it ends the server even if this process dies
    int port_ = 0;
};

// Points the repository query at `server` for this process: CERTREFRESH_REPOSITORY_URL,
// CERTREFRESH_CA_FILE = `caFile`, and no proxy for the loopback address.
void UseRepositoryServer(const RepoServer& server, const std::filesystem::path& caFile);

// Clears the proxy variables and sets NO_PROXY so that loopback traffic goes direct.
void BypassProxies();

}  // namespace TestSupport
