#include "certs/CertificateValidity.h"

#include <openssl/err.h>

namespace {

// X509_cmp_time: -1 when the time is at or before `when`, 1 when after, 0 when it cannot
// compare (which leaves both tests below undecided, i.e. passing).
int Compare(const ASN1_TIME* time, std::time_t when) {
    const int order = X509_cmp_time(time, &when);
    if (order == 0) ERR_clear_error();
    return order;
}

}  // namespace

bool IsExpiredAt(const X509* certificate, std::time_t when) {
    return Compare(X509_get0_notAfter(certificate), when) < 0;
}

bool IsValidAt(const X509* certificate, std::time_t when) {
    return Compare(X509_get0_notBefore(certificate), when) <= 0 && !IsExpiredAt(certificate, when);
}

bool IsExpiredNow(const X509* certificate) {
    return IsExpiredAt(certificate, std::time(nullptr));
}

bool IsValidNow(const X509* certificate) {
    return IsValidAt(certificate, std::time(nullptr));
}
