#pragma once

// Helpers for the store tests: keys and certificates from the shared factory, written as
// PEM files for the command-line tools, and captured reports.

#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "certs/OpenSslPtr.h"
#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace StoresTest {

namespace fs = std::filesystem;

using TempFolder = TestSupport::TempDir;
using TestSupport::ProcessResult;

// Runs the program with exactly these arguments (no shell) and waits for it.
ProcessResult Run(const std::vector<std::string>& argv, const std::string& input = {});

// Runs and fails the current test (returning the result anyway) when the exit code is not 0.
ProcessResult RunChecked(const std::vector<std::string>& argv, const std::string& input = {});

enum class KeyKind { Rsa, Ec };

// Keys (from the shared pool, distinct within one maker) and certificates, each also
// written as a PEM file into the folder.
class CertificateMaker {
  public:
    explicit CertificateMaker(fs::path folder) : folder_(std::move(folder)) {}

    fs::path Key(const std::string& name, KeyKind kind = KeyKind::Rsa);
    // A self-signed CA certificate.
    fs::path Ca(const std::string& name, const fs::path& key, const std::string& subject);
    // A certificate for `key` issued by the CA. `keyUsage` lists key usage names as the
    // openssl command writes them ("critical,digitalSignature"; the extension is always
    // critical), or is empty for no key usage extension.
    fs::path Issue(const std::string& name, const fs::path& key, const std::string& subject,
                   const fs::path& caCertificate, const fs::path& caKey, int days,
                   const std::string& keyUsage = "critical,digitalSignature,keyEncipherment");

  private:
    EVP_PKEY* KeyAt(const fs::path& path) const;
    X509* CertificateAt(const fs::path& path) const;

    fs::path folder_;
    uint64_t serial_ = 1000;
    size_t rsaKeys_ = 0;
    size_t ecKeys_ = 0;
    std::map<fs::path, EVP_PKEY*> keys_;
    std::map<fs::path, X509Ptr> certificates_;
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
