#pragma once

#include <openssl/x509.h>

#include <string>

// The common name of the subject (issuer) as UTF-8: of all commonName attributes that
// convert to a non-empty UTF-8 text, the byte-wise smallest. Empty when there is none or the
// certificate is missing.
std::string GetSubjectCommonName(X509* certificate);
std::string GetIssuerCommonName(X509* certificate);
