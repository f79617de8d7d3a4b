#pragma once

#include <openssl/x509.h>

#include <string>

#include "certs/CertificateSet.h"

// SHA-1 of the DER certificate as hex text (40 characters).
std::string GetCertificateFingerprint(X509* certificate);

// SHA-1 of the subjectPublicKey BIT STRING value as hex text (RFC 5280 method 1).
std::string GetKeyIdentifier(X509* certificate);
KeyIdentifierSet GetKeyIdentifiers(const CertificateSet& certificates);

// map[fingerprint] = certificate for each member; the map borrows.
FingerprintMap BuildFingerprintMap(const CertificateSet& certificates);

// True when `newCertificate` renews `oldCertificate`: valid now, same key, notAfter date
// not earlier, and not the same certificate.
bool IsRenewalOf(X509* oldCertificate, X509* newCertificate);
