#pragma once

#include <string>

#include "certs/OpenSslPtr.h"

// A self-signed certificate and its key pair, made with the openssl command, as DER files.
struct KeyFiles {
    std::string certificate;  // X.509 DER
    std::string privateKey;   // PKCS #8 DER
    std::string publicKey;    // SubjectPublicKeyInfo DER
};

enum class KeyAlgorithm { Rsa2048, EcP256 };

// Writes <directory>/<name>.{cert,key,pub}.der.
KeyFiles MakeKeyFiles(const std::string& directory, const std::string& name, KeyAlgorithm algorithm,
                      const std::string& commonName);

std::string ReadFileBytes(const std::string& path);
X509Ptr LoadCertificate(const std::string& derFile);
EvpPkeyPtr LoadPrivateKey(const std::string& derFile);
EvpPkeyPtr LoadPublicKey(const std::string& derFile);
