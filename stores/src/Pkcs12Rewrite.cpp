#include "stores/Pkcs12Rewrite.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <system_error>

#include "certs/Fingerprint.h"
#include "common/Format.h"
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

// Why a rewrite failed, and the file it concerns.
struct RewriteFailure {
    std::string path;
    std::string reason;
};

std::optional<RewriteFailure> Rewrite(const std::string& pfxPath, const Pkcs12Password& pfxPassword,
                                      X509* newCertificate, std::string& newPfxPath,
                                      const std::string& expectedOldFingerprint) {
    if (newCertificate == nullptr) return RewriteFailure{pfxPath, "there is no new certificate"};
    Pkcs12FileContent old = ReadPkcs12FileContent(pfxPath, pfxPassword);
    if (old.status == Pkcs12ReadStatus::CannotOpen) {
        return RewriteFailure{pfxPath, "the file cannot be opened any more"};
    }
    if (!old.parsed || !old.content.key || !old.content.certificate) {
        return RewriteFailure{pfxPath, "the file cannot be read with its password any more"};
    }
    X509_check_purpose(old.content.certificate.get(), -1, 0);
    // The file must still hold the certificate the user was shown.
    if (GetCertificateFingerprint(old.content.certificate.get()) != expectedOldFingerprint) {
        return RewriteFailure{pfxPath, "the file no longer holds the certificate that was shown"};
    }

    const Pkcs12PasswordBytes password(*old.form, pfxPassword);
    X509Ptr certificate = PlainCopy(newCertificate);
    if (!certificate) return RewriteFailure{pfxPath, "out of memory"};
    // Refused (no container) when the new certificate is not for the old key.
    Pkcs12Ptr container = BuildContainer(password, old.content.key.get(), certificate.get(),
                                         old.content.caCertificates.get());
    if (!container) {
        return RewriteFailure{pfxPath, "the new certificate does not fit the file's key"};
    }

    const std::optional<std::string> newPath =
        RenewedPkcs12Path(pfxPath, X509_get0_notAfter(newCertificate));
    if (!newPath) return RewriteFailure{pfxPath, "the new file's name would be too long"};
    const std::vector<unsigned char> bytes = Encode(container.get());
    if (bytes.empty()) return RewriteFailure{*newPath, "the new file cannot be encoded"};
    if (!WriteFileAtomically(*newPath, bytes)) {
        const int error = errno;
        return RewriteFailure{*newPath, std::error_code(error, std::generic_category()).message()};
    }
    newPfxPath = *newPath;
    return std::nullopt;
}

}  // namespace

bool RewritePkcs12File(const std::string& pfxPath, const Pkcs12Password& pfxPassword,
                       X509* newCertificate, std::string& newPfxPath,
                       std::string expectedOldFingerprint) {
    const std::optional<RewriteFailure> failure =
        Rewrite(pfxPath, pfxPassword, newCertificate, newPfxPath, expectedOldFingerprint);
    ERR_clear_error();
    if (failure) {
        ReportEvent(EVENTLOG_ERROR_TYPE,
                    VtrCommon::FormatText("PKCS#12 file not written: %s: %s", failure->path.c_str(),
                                          failure->reason.c_str()));
    }
    return !failure;
}
