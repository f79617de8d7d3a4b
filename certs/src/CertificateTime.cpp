#include "certs/CertificateTime.h"

#include <openssl/err.h>

std::string GetGeneralizedTimeText(const ASN1_TIME* time) {
    if (time == nullptr || ASN1_TIME_check(time) != 1) {
        ERR_clear_error();
        return {};
    }
    // Built from the encoded text rather than through ASN1_TIME_to_generalizedtime, which in
    // OpenSSL 3 re-renders the time and so drops fractions and folds offsets into Z.
    const std::string encoded(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                              static_cast<size_t>(ASN1_STRING_length(time)));
    if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
        return (encoded[0] < '5' ? "20" : "19") + encoded;
    }
    return encoded;
}
