/*
 * Makes throwaway self-signed certificates for tests and reads their common name back. Failure to
 * create or sign one throws, so a test never goes on with a half-made certificate.
 */
#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

X509Ptr MakeTestCertificate(const std::string& commonName) {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr certificate(X509_new());
    if (!key || !certificate) throw std::runtime_error("cannot create a test certificate");
    static long serial = 1;
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    // Valid from an hour ago until 365 days ahead, so small clock differences do not matter.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // The issuer equals the subject, which with the certificate's own key makes it self-signed.
    // Signing comes last because the signature covers the fields set above.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("cannot sign a test certificate");
    }
    return certificate;
}

std::string SubjectCommonName(X509* certificate) {
    X509_NAME* name = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return {};
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the UTF-8 buffer, so it is copied and then released with OPENSSL_free.
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

std::string DescribeTestCertificate(X509* certificate) {
    return "Test certificate: " + SubjectCommonName(certificate);
}
