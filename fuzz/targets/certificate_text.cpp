// Decodes arbitrary bytes as a DER certificate and runs every function that names,
// classifies, dates or identifies a certificate on it; the same bytes also go straight
// to the qualified-statement decoders.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "FuzzTarget.h"
#include "certs/CertificateDescription.h"
#include "certs/CertificateKind.h"
#include "certs/CertificateTime.h"
#include "certs/CommonName.h"
#include "certs/Fingerprint.h"
#include "certs/OpenSslPtr.h"
#include "certs/QcStatements.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const long length = static_cast<long>(size);
    (void)DecodeQcStatements(data, length);
    (void)DecodeQcType(data, length);

    const unsigned char* der = data;
    X509Ptr certificate(d2i_X509(nullptr, &der, length));
    if (certificate) {
        X509_check_purpose(certificate.get(), -1, 0);
        X509* cert = certificate.get();
        (void)GetCertificateKind(cert);
        (void)GetCertificateDescription(cert);
        (void)GetValidityText(cert);
        (void)GetSubjectCommonName(cert);
        (void)GetIssuerCommonName(cert);
        (void)GetGeneralizedTimeText(X509_get0_notBefore(cert));
        (void)GetGeneralizedTimeText(X509_get0_notAfter(cert));
        (void)GetCertificateFingerprint(cert);
        (void)GetKeyIdentifier(cert);
        (void)IsRenewalOf(cert, cert);
    }
    ERR_clear_error();
    return 0;
}
