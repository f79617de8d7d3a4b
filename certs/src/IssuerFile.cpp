/*
 * Turns raw bytes into a list of certificates the caller owns. DecodeIssuerFile first reads the
 * whole input as DER, as one certificate or as a signed PKCS#7, and goes on to PEM only if that
 * gave nothing and a BEGIN marker is present. Both ways end in Keep, which drops failed decodes
 * and holds the size limit. Failed attempts are a normal part of this probing, so the OpenSSL
 * error queue is cleared before returning.
 */
#include "IssuerFile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>
#include <string>

namespace {

struct Pkcs7Deleter {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Deleter>;

struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
using OpenSslText = std::unique_ptr<char, OpenSslFree>;
using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslFree>;

using Certificates = std::vector<X509Ptr>;

void Keep(Certificates& found, X509Ptr certificate) {
    // Callers pass decode results on unchecked, so a null is dropped here. Beyond the limit the
    // certificate is freed with the parameter.
    if (!certificate || found.size() >= kMaxIssuerFileCertificates) return;
    // The extension cache is filled here, once, as for every certificate the program holds.
    X509_check_purpose(certificate.get(), -1, 0);
    found.push_back(std::move(certificate));
}

// The whole of `der` must be the one object: trailing bytes mean it is something else.
X509Ptr WholeDerCertificate(const unsigned char* der, long length) {
    const unsigned char* cursor = der;
    X509Ptr certificate(d2i_X509(nullptr, &cursor, length));
    // d2i_X509 moves the cursor past what it read: a 900-byte certificate in a 910-byte buffer
    // leaves it 10 bytes short of the end, and the result is dropped.
    if (certificate && cursor != der + length) certificate.reset();
    return certificate;
}

bool TakePkcs7Certificates(const unsigned char* der, long length, Certificates& found) {
    const unsigned char* cursor = der;
    const Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &cursor, length));
    // The type has to be checked before d.sign is read, because d is a union whose members depend
    // on it.
    if (!pkcs7 || cursor != der + length || !PKCS7_type_is_signed(pkcs7.get()) ||
        pkcs7->d.sign == nullptr) {
        return false;
    }
    STACK_OF(X509)* certificates = pkcs7->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        // The PKCS7 object frees its certificates on return, so a kept one needs a reference of
        // its own.
        if (certificate != nullptr && X509_up_ref(certificate) == 1) {
            Keep(found, X509Ptr(certificate));
        }
    }
    return true;
}

void TakeDer(const unsigned char* der, long length, Certificates& found) {
    if (X509Ptr certificate = WholeDerCertificate(der, length)) {
        Keep(found, std::move(certificate));
        return;
    }
    TakePkcs7Certificates(der, length, found);
}

// Every CERTIFICATE and PKCS7 block, in order; other blocks (a key, a CRL) are passed over.
void TakePemBlocks(std::string_view text, Certificates& found) {
    const BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return;
    while (found.size() < kMaxIssuerFileCertificates) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // This fails at the end of the text and on a malformed block alike; what was found before
        // is kept.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
        const OpenSslText ownedName(name);
        const OpenSslText ownedHeader(header);
        const OpenSslBytes ownedData(data);
        const std::string_view blockName(name);
        if (blockName == PEM_STRING_X509 || blockName == PEM_STRING_X509_OLD) {
            Keep(found, WholeDerCertificate(data, length));
        } else if (blockName == PEM_STRING_PKCS7) {
            TakePkcs7Certificates(data, length, found);
        }
    }
}

}  // namespace

std::vector<X509Ptr> DecodeIssuerFile(std::string_view bytes) {
    Certificates found;
    // BIO_new_mem_buf takes its length as an int, so larger input is turned away before the cast.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return found;
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
    TakeDer(der, static_cast<long>(bytes.size()), found);
    if (found.empty() && bytes.find("-----BEGIN ") != std::string_view::npos) {
        TakePemBlocks(bytes, found);
    }
    ERR_clear_error();
    return found;
}
