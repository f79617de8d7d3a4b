#include "certs/Fingerprint.h"

#include <openssl/evp.h>

#include "certs/Hex.h"

std::string GetCertificateFingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha1(), digest, &length) != 1) {
        return {};
    }
    return BytesToHex(digest, length);
}

std::string GetKeyIdentifier(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr ||
        X509_pubkey_digest(certificate, EVP_sha1(), digest, &length) != 1) {
        return {};
    }
    return BytesToHex(digest, length);
}

KeyIdentifierSet GetKeyIdentifiers(const CertificateSet& certificates) {
    KeyIdentifierSet identifiers;
    for (X509* certificate : certificates) {
        std::string id = GetKeyIdentifier(certificate);
        if (!id.empty()) identifiers.insert(std::move(id));
    }
    return identifiers;
}

FingerprintMap BuildFingerprintMap(const CertificateSet& certificates) {
    FingerprintMap map;
    for (X509* certificate : certificates) {
        std::string fingerprint = GetCertificateFingerprint(certificate);
        if (!fingerprint.empty()) map[std::move(fingerprint)] = certificate;
    }
    return map;
}
