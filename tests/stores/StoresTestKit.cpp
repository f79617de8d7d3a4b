/*
 * Runs command-line tools, makes test keys and certificates as PEM files, loads such files into
 * OpenSSL objects, and captures what the tested code reports. CertificateMaker ties its steps
 * together by path: Key returns a path that Ca and Issue accept, and Issue also needs the path
 * that Ca returned. ReportCapture redirects process-wide settings while it lives, so two of them
 * must not overlap.
 */
#include "StoresTestKit.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace StoresTest {

ProcessResult Run(const std::vector<std::string>& argv, const std::string& input) {
    TestSupport::ProcessOptions options;
    options.input = input;
    return TestSupport::RunProcess(argv, options);
}

ProcessResult RunChecked(const std::vector<std::string>& argv, const std::string& input) {
    ProcessResult result = Run(argv, input);
    if (result.exitCode != 0) {
        std::string command;
        // The space after each argument also separates the last one from "exited with".
        for (const auto& arg : argv) command += arg + " ";
        ADD_FAILURE() << command << "exited with " << result.exitCode << ": " << result.errors;
    }
    return result;
}

namespace {

// "/CN=Name" -> "Name".
std::string CommonNameOf(const std::string& subject) {
    // Takes everything after the first "CN=", so the common name must come last: "/CN=A/O=B" gives
    // "A/O=B". Text without "CN=" is used whole.
    const size_t at = subject.find("CN=");
    return at == std::string::npos ? subject : subject.substr(at + 3);
}

// "critical,digitalSignature,keyEncipherment" -> key usage bits.
std::optional<unsigned> KeyUsageBits(const std::string& text) {
    if (text.empty()) return std::nullopt;
    namespace ku = TestSupport::KeyUsage;
    const std::map<std::string, unsigned> bits = {{"digitalSignature", ku::kDigitalSignature},
                                                  {"nonRepudiation", ku::kNonRepudiation},
                                                  {"keyEncipherment", ku::kKeyEncipherment},
                                                  {"dataEncipherment", ku::kDataEncipherment},
                                                  {"keyAgreement", ku::kKeyAgreement}};
    // Stays 0 when no word is known, which is still a value and differs from the absent result for
    // empty text.
    unsigned usage = 0;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        // For the last word comma is npos, and substr cuts the huge length at the end of the text.
        const std::string word = text.substr(start, comma - start);
        // Unknown words add no bit, "critical" among them. In "critical,digitalSignature" the
        // first word is skipped, start becomes 9, and the second word sets its bit.
        if (const auto found = bits.find(word); found != bits.end()) usage |= found->second;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return usage;
}

}  // namespace

// The path must be spelled as Key returned it, since the map compares paths as text and does not
// look at the disk.
EVP_PKEY* CertificateMaker::KeyAt(const fs::path& path) const {
    const auto found = keys_.find(path);
    if (found == keys_.end()) throw std::runtime_error("unknown key " + path.string());
    return found->second;
}

// The map keeps ownership. The pointer is good until the maker goes away or another certificate is
// made under the same name.
X509* CertificateMaker::CertificateAt(const fs::path& path) const {
    const auto found = certificates_.find(path);
    if (found == certificates_.end())
        throw std::runtime_error("unknown certificate " + path.string());
    return found->second.get();
}

// Each kind has its own counter, so an EC, an RSA and another EC key take EC 0, RSA 0 and EC 1.
// The ".key.pem" ending lets a key and a certificate share a name, as "root" does.
fs::path CertificateMaker::Key(const std::string& name, KeyKind kind) {
    const fs::path path = folder_ / (name + ".key.pem");
    EVP_PKEY* key = kind == KeyKind::Rsa
                        ? TestSupport::GetTestKey(TestSupport::KeyType::Rsa2048, rsaKeys_++)
                        : TestSupport::GetTestKey(TestSupport::KeyType::EcP256, ecKeys_++);
    TestSupport::WritePrivateKeyPemFile(path, key);
    // A bare pointer to a key of the shared pool; the maker does not free it.
    keys_[path] = key;
    return path;
}

// Ca and Issue both write name + ".pem", so within one maker a repeated name replaces the earlier
// file and map entry.
fs::path CertificateMaker::Ca(const std::string& name, const fs::path& key,
                              const std::string& subject) {
    const fs::path path = folder_ / (name + ".pem");
    X509Ptr certificate = TestSupport::MakeCaCertificate(CommonNameOf(subject), KeyAt(key));
    TestSupport::WritePemFile(path, certificate.get());
    // Kept so that Issue can find the issuer by this path.
    certificates_[path] = std::move(certificate);
    return path;
}

fs::path CertificateMaker::Issue(const std::string& name, const fs::path& key,
                                 const std::string& subject, const fs::path& caCertificate,
                                 const fs::path& caKey, int days, const std::string& keyUsage) {
    const fs::path path = folder_ / (name + ".pem");
    TestSupport::CertOptions options;
    options.key = KeyAt(key);
    options.subject = TestSupport::CommonNames({CommonNameOf(subject)});
    // Nothing here checks that caKey belongs to caCertificate; the caller must pass a matching
    // pair.
    options.issuerKey = KeyAt(caKey);
    options.issuerCertificate = CertificateAt(caCertificate);
    // Raised before use, so the first issued certificate gets 1001 and later ones differ from it.
    options.serial = ++serial_;
    options.notAfter = TestSupport::TimeSpec::DaysFromNow(days);
    options.keyUsage = KeyUsageBits(keyUsage);
    options.basicConstraintsCa = false;
    options.subjectKeyIdentifier = true;
    options.authorityKeyIdentifier = true;
    X509Ptr certificate = TestSupport::MakeCertificate(options);
    TestSupport::WritePemFile(path, certificate.get());
    certificates_[path] = std::move(certificate);
    return path;
}

// Reads the first certificate in the file and throws when there is none, so callers never get a
// null pointer.
X509Ptr LoadCertificate(const fs::path& pem) {
    BioPtr bio(BIO_new_file(pem.c_str(), "r"));
    if (!bio) throw std::runtime_error("cannot read " + pem.string());
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) throw std::runtime_error("no certificate in " + pem.string());
    // Purpose -1 tests no purpose; the call makes OpenSSL parse the extensions and cache them in
    // the certificate.
    X509_check_purpose(certificate.get(), -1, 0);
    return certificate;
}

// Expects an unencrypted key: without a callback OpenSSL would ask for a pass phrase on the
// terminal.
EvpPkeyPtr LoadKey(const fs::path& pem) {
    BioPtr bio(BIO_new_file(pem.c_str(), "r"));
    if (!bio) throw std::runtime_error("cannot read " + pem.string());
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw std::runtime_error("no key in " + pem.string());
    return key;
}

std::string CertificatePem(X509* certificate) {
    return TestSupport::ToPem(certificate);
}

// A file that cannot be opened gives an empty result, just like an empty file.
std::vector<unsigned char> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> FolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    // Directory order is unspecified, so sorting lets tests compare with a fixed list. Subfolders
    // are listed by name but not entered.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace StoresTest

#include "common/StringTable.h"
#include "platform/EventLog.h"

namespace StoresTest {

ReportCapture::ReportCapture() {
    VtrCommon::SetLanguage(VtrCommon::Language::English);
    setenv("CERTREFRESH_EVENT_LOG", (folder_ / "events.log").c_str(), 1);
    OpenEventSource("certrefresh-stores-test");
    // The handler holds this object's address, which is one reason the class cannot be copied.
    SetMessageBoxHandler([this](const std::string& text, MessageIcon icon) {
        boxes_.push_back({text, icon});
    });
}

ReportCapture::~ReportCapture() {
    // Removed before the members are destroyed, because the handler appends to boxes_.
    SetMessageBoxHandler(nullptr);
    CloseEventSource();
    unsetenv("CERTREFRESH_EVENT_LOG");
}

// Reads the whole log again on each call and drops the first word of every line. A line without a
// space stays whole, as npos + 1 wraps to 0.
std::vector<std::string> ReportCapture::Events() {
    std::vector<std::string> events;
    std::ifstream in(folder_ / "events.log");
    std::string line;
    while (std::getline(in, line)) events.push_back(line.substr(line.find(' ') + 1));
    return events;
}

}  // namespace StoresTest
