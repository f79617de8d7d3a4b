#pragma once

#include <openssl/evp.h>

#include "certs/OpenSslPtr.h"
#include "common/SecretString.h"
#include "pkcs11/Cryptoki.h"

// Conversions between OpenSSL keys and the attribute bytes of Cryptoki key objects. Big
// numbers are unsigned big-endian bytes of minimal length.

// RSA public key from CKA_MODULUS and CKA_PUBLIC_EXPONENT; null when they do not form one.
EvpPkeyPtr RsaPublicKeyFromAttributes(const ByteString& modulus, const ByteString& exponent);

// EC public key from CKA_EC_PARAMS (DER ECParameters) and CKA_EC_POINT, which is either a
// DER OCTET STRING holding the encoded point or the bare encoded point. Null on failure.
EvpPkeyPtr EcPublicKeyFromAttributes(const ByteString& ecParameters, const ByteString& ecPoint);

enum class KeyKind { Rsa, Ec, Other };
KeyKind GetKeyKind(const EVP_PKEY* key);

// The private parts are secrets, wiped when the object goes.
struct RsaPrivateParts {
    ByteString modulus, publicExponent;
    SecretString privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
};

// Each fails when the key lacks a part.
bool GetRsaPublicParts(const EVP_PKEY* key, ByteString& modulus, ByteString& publicExponent);
bool GetRsaPrivateParts(const EVP_PKEY* key, RsaPrivateParts& parts);
bool GetEcParameters(const EVP_PKEY* key, ByteString& derParameters);
// The encoded public point wrapped in a DER OCTET STRING.
bool GetEcPointOctetString(const EVP_PKEY* key, ByteString& derPoint);
bool GetEcPrivateValue(const EVP_PKEY* key, SecretString& value);
