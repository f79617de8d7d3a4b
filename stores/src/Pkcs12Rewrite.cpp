#include "stores/Pkcs12Rewrite.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "certs/Fingerprint.h"
#include "platform/EventLog.h"
#include "stores/Pkcs12File.h"

namespace {

// The new certificate without auxiliary data, so that its bag gets no friendly name and
// only the local key identifier that the container builder computes.
X509Ptr PlainCopy(X509* certificate) {
    X509Ptr copy(X509_dup(certificate));
    if (copy) {
        X509_alias_set1(copy.get(), nullptr, 0);
        X509_keyid_set1(copy.get(), nullptr, 0);
    }
    return copy;
}

// Builds the container: the key in a shrouded key bag under 3DES, the certificates (new
// one first, then the CA certificates in order) in one safe under RC2-40, 2048
// iterations each, and a SHA-1 MAC with one iteration. The MAC is added separately,
// since the builder's own MAC uses the library's default digest.
Pkcs12Ptr BuildContainer(const Pkcs12PasswordBytes& password, EVP_PKEY* key, X509* certificate,
                         STACK_OF(X509) * caCertificates) {
    Pkcs12Ptr container(PKCS12_create(password.data(), nullptr, key, certificate, caCertificates,
                                      NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                      NID_pbe_WithSHA1And40BitRC2_CBC, 2048, -1, 0));
    if (!container) return nullptr;
    if (PKCS12_set_mac(container.get(), password.data(), password.length(), nullptr, 0, 1,
                       EVP_sha1()) != 1)
        return nullptr;
    return container;
}

std::vector<unsigned char> Encode(PKCS12* container) {
    unsigned char* buffer = nullptr;
    const int length = i2d_PKCS12(container, &buffer);
    if (length <= 0) return {};
    std::vector<unsigned char> bytes(buffer, buffer + length);
    OPENSSL_free(buffer);
    return bytes;
}

bool Rewrite(const std::string& pfxPath, const Pkcs12Password& pfxPassword, X509* newCertificate,
             std::string& newPfxPath, const std::string& expectedOldFingerprint,
             std::string& reason) {
    if (newCertificate == nullptr) {
        reason = "no renewed certificate";
        return false;
    }
    Pkcs12FileContent old = ReadPkcs12FileContent(pfxPath, pfxPassword);
    if (!old.parsed || !old.content.key || !old.content.certificate) {
        reason = "the file can no longer be read with its password";
        return false;
    }
    X509_check_purpose(old.content.certificate.get(), -1, 0);
    // The file must still hold the certificate the user was shown.
    if (GetCertificateFingerprint(old.content.certificate.get()) != expectedOldFingerprint) {
        reason = "the file no longer holds the certificate that was shown";
        return false;
    }

    const Pkcs12PasswordBytes password(*old.form, pfxPassword);
    X509Ptr certificate = PlainCopy(newCertificate);
    // Refused (no container) when the new certificate is not for the old key.
    Pkcs12Ptr container =
        certificate ? BuildContainer(password, old.content.key.get(), certificate.get(),
                                     old.content.caCertificates.get())
                    : nullptr;
    if (!container) {
        reason = "the renewed certificate does not fit the file's key";
        return false;
    }

    const std::optional<std::string> newPath =
        RenewedPkcs12Path(pfxPath, X509_get0_notAfter(newCertificate));
    if (!newPath) {
        reason = "the new file's name is too long";
        return false;
    }
    const std::vector<unsigned char> bytes = Encode(container.get());
    if (bytes.empty()) {
        reason = "the new file could not be encoded";
        return false;
    }
    if (!WriteFileAtomically(*newPath, bytes)) {
        const int error = errno;
        reason = *newPath + ": " + std::strerror(error);
        return false;
    }
    newPfxPath = *newPath;
    return true;
}

}  // namespace

bool RewritePkcs12File(const std::string& pfxPath, const Pkcs12Password& pfxPassword,
                       X509* newCertificate, std::string& newPfxPath,
                       std::string expectedOldFingerprint) {
    std::string reason;
    const bool rewritten = Rewrite(pfxPath, pfxPassword, newCertificate, newPfxPath,
                                   expectedOldFingerprint, reason);
    ERR_clear_error();
    if (!rewritten) {
        ReportEvent(EVENTLOG_ERROR_TYPE,
                    "Failed to write the renewed PKCS#12 file of " + pfxPath + ": " + reason);
    }
    return rewritten;
}
