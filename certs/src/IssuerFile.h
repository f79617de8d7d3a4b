#pragma once

#include <string_view>
#include <vector>

#include "certs/OpenSslPtr.h"

// The certificates of a file an issuer publishes: one DER certificate, a PKCS#7 SignedData
// of certificates ("certs-only", DER), or PEM text holding CERTIFICATE and PKCS7 blocks.
// Empty when the bytes are none of these. At most kMaxIssuerFileCertificates are kept: an
// issuer's file holds its own certificate and a few cross-certificates, and every one of
// them is tried by path building.
inline constexpr std::size_t kMaxIssuerFileCertificates = 64;
std::vector<X509Ptr> DecodeIssuerFile(std::string_view bytes);
