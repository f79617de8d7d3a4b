#pragma once

// Helpers for the store tests: temporary folders, child processes and keys and
// certificates made with the openssl command.

#include <openssl/x509.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "certs/OpenSslPtr.h"

namespace StoresTest {

namespace fs = std::filesystem;

// A fresh folder (mkdtemp), removed with its content at the end.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

struct ProcessResult {
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// Runs the program with exactly these arguments (no shell) and waits for it.
ProcessResult Run(const std::vector<std::string>& argv, const std::string& input = {});

// Runs and fails the current test (returning the result anyway) when the exit code is not 0.
ProcessResult RunChecked(const std::vector<std::string>& argv, const std::string& input = {});

enum class KeyKind { Rsa, Ec };

// Keys and certificates as PEM files made with the openssl command.
class CertificateMaker {
  public:
    explicit CertificateMaker(fs::path folder) : folder_(std::move(folder)) {}

    fs::path Key(const std::string& name, KeyKind kind = KeyKind::Rsa);
    // A self-signed CA certificate.
    fs::path Ca(const std::string& name, const fs::path& key, const std::string& subject);
    // A certificate for `key` issued by the CA. `keyUsage` is an openssl extension value
    // ("critical,digitalSignature") or empty for none.
    fs::path Issue(const std::string& name, const fs::path& key, const std::string& subject,
                   const fs::path& caCertificate, const fs::path& caKey, int days,
                   const std::string& keyUsage = "critical,digitalSignature,keyEncipherment");

  private:
    fs::path folder_;
    int serial_ = 1000;
};

X509Ptr LoadCertificate(const fs::path& pem);
EvpPkeyPtr LoadKey(const fs::path& pem);
std::string CertificatePem(X509* certificate);
std::vector<unsigned char> FileBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const std::vector<unsigned char>& bytes);
std::vector<std::string> FolderNames(const fs::path& folder);

}  // namespace StoresTest

#include "platform/MessageBox.h"

namespace StoresTest {

// Captures the event log (as "<type> <text>" lines) and the message boxes of a test.
class ReportCapture {
  public:
    ReportCapture();
    ~ReportCapture();
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;

    std::vector<std::string> Events();
    struct Box {
        std::string text;
        MessageIcon icon;
    };
    const std::vector<Box>& Boxes() const { return boxes_; }

  private:
    TempFolder folder_;
    std::vector<Box> boxes_;
};

}  // namespace StoresTest
