#pragma once

#include <openssl/x509.h>

#include <string>

// The kind label of a certificate in the user-interface language ("Signing certificate",
// "Root certification authority certificate", ...), decided from basicConstraints, keyUsage,
// extendedKeyUsage and the qualified-certificate statements. A missing certificate is
// "Certificate".
std::string GetCertificateKind(X509* certificate);
