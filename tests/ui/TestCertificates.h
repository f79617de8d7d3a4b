#pragma once

#include <string>

#include "certs/OpenSslPtr.h"

// A self-signed certificate with a fresh P-256 key and the given subject common name.
X509Ptr MakeTestCertificate(const std::string& commonName);

// The subject common name of a certificate ("" when it has none).
std::string SubjectCommonName(X509* certificate);

// Stands in for the certificate description in tests: "Test certificate: <common name>".
std::string DescribeTestCertificate(X509* certificate);
