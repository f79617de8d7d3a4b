/*
 * Tells whether one certificate renews another: it must be valid now, hold the same public key,
 * end no earlier by date and not be the same certificate.
 */
#include <openssl/err.h>

#include "certs/CertificateTime.h"
#include "certs/CertificateValidity.h"
#include "certs/Fingerprint.h"
#include "certs/SamePublicKey.h"

namespace {

std::string NotAfterDate(X509* certificate) {
    // Only the leading YYYYMMDD is kept, which sorts as text in date order; an earlier hour on the
    // same day still passes.
    return GetGeneralizedTimeText(X509_get0_notAfter(certificate)).substr(0, 8);
}

}  // namespace

bool IsRenewalOf(X509* oldCertificate, X509* newCertificate) {
    if (oldCertificate == nullptr || newCertificate == nullptr) return false;
    const bool renews = IsValidNow(newCertificate) &&
                        HaveSamePublicKey(oldCertificate, newCertificate) &&
                        NotAfterDate(newCertificate) >= NotAfterDate(oldCertificate) &&
                        X509_cmp(oldCertificate, newCertificate) != 0;
    ERR_clear_error();
    return renews;
}
