#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

// What the certificate viewer shows, read from a DER certificate. Texts are UTF-8 and
// language-neutral (names, numbers, identifiers); the viewer adds the captions.
struct CertificateDetails {
    std::string subject;  // one line, "C = HU, O = ..., CN = ..."
    std::string issuer;
    std::string serialNumber;  // lower-case hex of the serial's bytes, "-" before a negative
    std::string notBefore;     // "YYYY-MM-DD HH:MM:SS UTC"; "-" when unreadable
    std::string notAfter;
    std::string sha1Fingerprint;  // lower-case hex, as everywhere in the program
    std::string sha256Fingerprint;
    std::string keyType;  // "RSA", "EC (prime256v1)", ...; empty when the key is unreadable
    int keyBits = 0;      // 0 when unknown
    std::vector<std::string> keyUsage;          // RFC 5280 names of the set bits
    std::vector<std::string> extendedKeyUsage;  // "TLS Web Client Authentication (1.3.6...)"
    std::string textDump;                       // the whole certificate as text
    std::string pem;
};

// Nothing when the bytes are not exactly one DER certificate.
std::optional<CertificateDetails> ReadCertificateDetails(const std::vector<unsigned char>& der);
