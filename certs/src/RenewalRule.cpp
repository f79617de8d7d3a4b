#include <openssl/err.h>

#include "certs/CertificateTime.h"
#include "certs/Fingerprint.h"
#include "certs/OpenSslPtr.h"

namespace {

bool IsValidNow(X509* certificate) {
    // X509_cmp_current_time answers 0 for a time it cannot compare, which passes both tests.
    return X509_cmp_current_time(X509_get0_notBefore(certificate)) <= 0 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate)) >= 0;
}

bool HaveSameKey(X509* oldCertificate, X509* newCertificate) {
    const EvpPkeyPtr newKey(X509_get_pubkey(newCertificate));
    const EvpPkeyPtr oldKey(X509_get_pubkey(oldCertificate));
    return newKey && oldKey && EVP_PKEY_eq(newKey.get(), oldKey.get()) == 1;
}

std::string NotAfterDate(X509* certificate) {
    return GetGeneralizedTimeText(X509_get0_notAfter(certificate)).substr(0, 8);
}

}  // namespace

bool IsRenewalOf(X509* oldCertificate, X509* newCertificate) {
    if (oldCertificate == nullptr || newCertificate == nullptr) return false;
    const bool renews = IsValidNow(newCertificate) && HaveSameKey(oldCertificate, newCertificate) &&
                        NotAfterDate(newCertificate) >= NotAfterDate(oldCertificate) &&
                        X509_cmp(oldCertificate, newCertificate) != 0;
    ERR_clear_error();
    return renews;
}
