#pragma once

#include <string>

#include "certs/OpenSslPtr.h"
#include "pkcs11/Cryptoki.h"
#include "support/TempDir.h"

// A self-signed certificate and its key pair as DER files, for pkcs11-tool.
struct KeyFiles {
    std::string certificate;  // X.509
    std::string privateKey;   // PKCS #8
    std::string publicKey;    // SubjectPublicKeyInfo
};

// Certificates and keys for token tests, made once per process from the shared test key
// pool: an RSA 2048 pair ("CN=RSA test") and an EC P-256 pair ("CN=EC test").
struct TestKeys {
    KeyFiles rsa;
    KeyFiles ec;

    static const TestKeys& Get();

  private:
    TestKeys();
    TestSupport::TempDir directory_{"certrefresh-keys"};
};

enum class KeyAlgorithm { Rsa2048, EcP256 };

// A self-signed certificate with a fresh key, written to <directory>/<name>.{cert,key,pub}.der.
KeyFiles MakeKeyFiles(const std::string& directory, const std::string& name, KeyAlgorithm algorithm,
                      const std::string& commonName);

std::string ReadFileBytes(const std::string& path);
X509Ptr LoadCertificate(const std::string& derFile);
EvpPkeyPtr LoadPrivateKey(const std::string& derFile);
EvpPkeyPtr LoadPublicKey(const std::string& derFile);

// Attribute bytes of public keys, computed with OpenSSL.
ByteString RsaModulus(const EVP_PKEY* key);
ByteString RsaPublicExponent(const EVP_PKEY* key);
ByteString EcParameters(const EVP_PKEY* key);  // DER ECParameters
ByteString EcPoint(const EVP_PKEY* key);       // the bare encoded point
ByteString DerOctetString(const ByteString& content);
ByteString CertificateDer(const X509* certificate);
