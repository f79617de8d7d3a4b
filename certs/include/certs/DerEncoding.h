#pragma once

#include <openssl/err.h>
#include <openssl/x509.h>

#include <vector>

// The one way to DER-encode an OpenSSL object: its i2d function, called once for the length
// and once into a buffer of exactly that length. Empty when the object is missing or cannot be
// encoded; no error is left on the OpenSSL error queue.
template <typename T>
std::vector<unsigned char> EncodeDer(int (*encode)(const T*, unsigned char**), const T* object) {
    const int length = object != nullptr ? encode(object, nullptr) : 0;
    std::vector<unsigned char> der(length > 0 ? static_cast<size_t>(length) : 0);
    unsigned char* cursor = der.data();
    if (length <= 0 || encode(object, &cursor) != length) {
        ERR_clear_error();
        return {};
    }
    return der;
}

// The certificate's DER encoding.
std::vector<unsigned char> CertificateDer(const X509* certificate);
