/*
 * Builds the certificates and PKCS#12 files that workflow tests feed to the program. An authority
 * pairs a CA certificate with its key, and IssueUserCertificate signs user certificates with that
 * pair. The two writers then pack a certificate and key into a file, one through the openssl
 * command and one through the library, and both throw when packing fails.
 */
#include "WorkflowCerts.h"

#include <openssl/pkcs12.h>

#include <memory>
#include <stdexcept>

#include "support/Process.h"
#include "support/TempDir.h"

using namespace TestSupport;

TestAuthority AcceptedAuthority() {
    EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 40);
    return {MakeCaCertificate("Ardenta Issuing CA 03", key), key};
}

TestAuthority OtherAuthority() {
    EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 41);
    return {MakeCaCertificate("Elsewhere Issuing CA", key), key};
}

X509Ptr IssueUserCertificate(const TestAuthority& authority, EVP_PKEY* key,
                             const std::string& commonName, int daysBefore, int daysAfter,
                             std::optional<unsigned> keyUsage) {
    CertOptions options;
    options.key = key;
    options.subject = CommonNames({commonName});
    options.issuerCertificate = authority.certificate.get();
    options.issuerKey = authority.key;
    // The offsets count from now in opposite directions: 400 and 30 give a start 400 days ago and
    // an end in 30 days. A negative `daysAfter` yields a certificate that has already expired.
    options.notBefore = TimeSpec::DaysFromNow(-daysBefore);
    options.notAfter = TimeSpec::DaysFromNow(daysAfter);
    options.basicConstraintsCa = false;
    options.keyUsage = keyUsage;
    return MakeCertificate(options);
}

void WritePkcs12WithOpenssl(const std::filesystem::path& file, EVP_PKEY* key, X509* certificate,
                            const std::optional<std::string>& password, bool mac,
                            X509* caCertificate) {
    TempDir work("certrefresh-p12");
    WritePrivateKeyPemFile(work / "key.pem", key);
    WritePemFile(work / "cert.pem", certificate);
    // The command reads its input from files, hence the PEM copies. A missing password is still
    // passed as an empty "pass:", so openssl does not stop to prompt for one.
    std::vector<std::string> arguments = {"pkcs12",   "-export",
                                          "-in",      (work / "cert.pem").string(),
                                          "-inkey",   (work / "key.pem").string(),
                                          "-out",     file.string(),
                                          "-passout", "pass:" + password.value_or("")};
    // This is what separates nullopt from "": both pass an empty password, but only nullopt turns
    // off encryption of key and certificates.
    if (!password) arguments.insert(arguments.end(), {"-keypbe", "NONE", "-certpbe", "NONE"});
    // Without a password the MAC is dropped even if `mac` is true.
    if (!mac || !password) arguments.push_back("-nomac");
    if (caCertificate != nullptr) {
        WritePemFile(work / "ca.pem", caCertificate);
        arguments.insert(arguments.end(), {"-certfile", (work / "ca.pem").string()});
    }
    const ProcessResult result = RunOpenssl(arguments);
    if (result.exitCode != 0) throw std::runtime_error("openssl pkcs12: " + result.errors);
}

void WritePkcs12WithChain(const std::filesystem::path& file, EVP_PKEY* key, X509* certificate,
                          const std::vector<X509*>& chain, const char* password) {
    const X509ViewStackPtr cas(sk_X509_new_null());
    // The push adds no reference, so the certificates in `chain` must stay alive until
    // PKCS12_create has returned.
    for (X509* ca : chain) sk_X509_push(cas.get(), ca);
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        PKCS12_create(password, "user", key, certificate, cas.get(), 0, 0, 0, 0, 0), PKCS12_free);
    if (!p12) throw std::runtime_error("PKCS12_create failed");
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PKCS12 allocates the buffer itself, which is why it is released
    // with OPENSSL_free.
    const int length = i2d_PKCS12(p12.get(), &der);
    if (length <= 0) throw std::runtime_error("i2d_PKCS12 failed");
    WriteFile(file, std::vector<unsigned char>(der, der + length));
    OPENSSL_free(der);
}
