#pragma once

#include <string>

#include "certs/OpenSslPtr.h"
#include "pkcs11/Cryptoki.h"
#include "token/KeyFiles.h"
#include "token/TempDirectory.h"

// Certificates and keys for token tests, made once per process with the openssl command.
struct TestKeys {
    KeyFiles rsa;
    KeyFiles ec;

    static const TestKeys& Get();

  private:
    TestKeys();
    TempDirectory directory_{"certrefresh-keys"};
};

// Attribute bytes of public keys, computed with OpenSSL.
ByteString RsaModulus(const EVP_PKEY* key);
ByteString RsaPublicExponent(const EVP_PKEY* key);
ByteString EcParameters(const EVP_PKEY* key);  // DER ECParameters
ByteString EcPoint(const EVP_PKEY* key);       // the bare encoded point
ByteString DerOctetString(const ByteString& content);
ByteString CertificateDer(const X509* certificate);
