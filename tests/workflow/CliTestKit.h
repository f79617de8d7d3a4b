#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "WorkflowCerts.h"
#include "support/Process.h"
#include "support/RepoServer.h"
#include "support/TempDir.h"
#include "token/EventCapture.h"

// certrefresh-cli run as a process in a folder of its own: English texts, events written to
// a file there, HOME there, and the repository pointed at nothing unless a test starts the
// local HTTPS repository.
class CliTest : public ::testing::Test {
  protected:
    CliTest();

    struct Run {
        int exitCode = -1;
        std::string out;
        std::string err;
    };
    Run RunCli(const std::vector<std::string>& arguments, const std::string& input = "");
    // The same with `launcher` (a command and its arguments) starting the program.
    Run RunCliThrough(const std::vector<std::string>& launcher,
                      const std::vector<std::string>& arguments, const std::string& input);

    std::filesystem::path Path(const std::string& name) const { return folder / name; }

    // Sets a variable of the program's environment, replacing an earlier value.
    void SetEnvironment(const std::string& name, const std::string& value);

    // The events the runs wrote, oldest first.
    std::vector<CapturedEvent> Events() const;
    std::vector<std::string> EventTexts(const std::string& type) const;

    // Starts the local repository answering from `certsDir` by key identifier.
    void StartRepository(const std::filesystem::path& certsDir);
    // Starts it with scripted answers (repo_server.py --responses); `trusted` false leaves
    // its authority out of the program's trust anchors.
    void StartScriptedRepository(const std::string& responsesJson, bool trusted = true);
    // What the running repository received so far (nothing when none runs).
    std::vector<TestSupport::RecordedRequest> RepositoryRequests() const;

    TestSupport::TempDir folder{"certrefresh-cli"};
    std::vector<std::string> environment;

  private:
    void StartRepository(TestSupport::RepoServerOptions options, bool trusted);

    std::optional<TestSupport::RepoServer> repository_;
    int repositories_ = 0;
};

// One user key of an accepted issuing CA with its old certificate (expiring in 20 days) and
// its renewal, which the ZIP archive "renewed.zip" in the test's folder holds.
class RenewedKeyTest : public CliTest {
  protected:
    RenewedKeyTest(size_t keyIndex, const std::string& subject);

    TestAuthority authority;
    EVP_PKEY* key;
    X509Ptr oldCertificate;
    X509Ptr newCertificate;
};

// The Python that has the distribution's modules (python3-dbus, python3-jsonschema,
// python3-prometheus-client): CERTREFRESH_PYTHON when set, else /usr/bin/python3, which
// another python3 earlier in PATH would hide.
std::string SystemPython();

// The bytes of a file (empty when it cannot be read).
std::string ReadFileText(const std::filesystem::path& path);

// Lines of `text` split at "\n".
std::vector<std::string> Lines(const std::string& text);
bool Contains(const std::string& text, const std::string& part);

// Writes DER files of `certificates` into `folder` (created when missing), one per file.
void WriteCertificateFolder(const std::filesystem::path& folder,
                            const std::vector<X509*>& certificates);
// The public key as a DER SubjectPublicKeyInfo file, as pkcs11-tool writes it to a token.
void WritePublicKeyDerFile(const std::filesystem::path& path, EVP_PKEY* key);
// A ZIP archive made with the zip command holding one DER file per certificate.
void WriteCertificateZip(const std::filesystem::path& zipFile,
                         const std::vector<X509*>& certificates);

// An NSS database made with certutil in `directory`, protected with `password` when one
// is given.
class CertutilDatabase {
  public:
    explicit CertutilDatabase(std::filesystem::path directory, std::string password = "");

    const std::filesystem::path& directory() const { return directory_; }
    std::string Spec() const { return "sql:" + directory_.string(); }

    // Imports a certificate with its private key under `nickname` (pk12util).
    void ImportWithKey(const std::string& nickname, EVP_PKEY* key, X509* certificate) const;
    // Imports a certificate alone (certutil -A).
    void ImportCertificate(const std::string& nickname, X509* certificate) const;

    // Fingerprints of every certificate `certutil -L` lists.
    std::set<std::string> Fingerprints() const;
    // The text of `certutil -K` (the private keys and the certificates they belong to).
    std::string KeyListing() const;
    std::string Certutil(const std::vector<std::string>& arguments) const;

  private:
    std::filesystem::path directory_;
    std::string password_;
    std::filesystem::path passwordFile_;
};
