#include "token/TestKeys.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace {

ByteString BignumParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error(name);
    ByteString bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return bytes;
}

}  // namespace

const TestKeys& TestKeys::Get() {
    static const TestKeys keys;
    return keys;
}

TestKeys::TestKeys() {
    rsa = MakeKeyFiles(directory_.path().string(), "rsa", KeyAlgorithm::Rsa2048, "RSA test");
    ec = MakeKeyFiles(directory_.path().string(), "ec", KeyAlgorithm::EcP256, "EC test");
}

ByteString RsaModulus(const EVP_PKEY* key) {
    return BignumParam(key, OSSL_PKEY_PARAM_RSA_N);
}
ByteString RsaPublicExponent(const EVP_PKEY* key) {
    return BignumParam(key, OSSL_PKEY_PARAM_RSA_E);
}

ByteString EcParameters(const EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_KeyParams(key, &der);
    if (length <= 0) throw std::runtime_error("i2d_KeyParams");
    ByteString bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

ByteString EcPoint(const EVP_PKEY* key) {
    unsigned char* point = nullptr;
    const size_t length = EVP_PKEY_get1_encoded_public_key(const_cast<EVP_PKEY*>(key), &point);
    if (length == 0) throw std::runtime_error("encoded public key");
    ByteString bytes(point, point + length);
    OPENSSL_free(point);
    return bytes;
}

ByteString DerOctetString(const ByteString& content) {
    ASN1_OCTET_STRING* string = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(string, content.data(), static_cast<int>(content.size()));
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_OCTET_STRING(string, &der);
    ASN1_OCTET_STRING_free(string);
    ByteString bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

ByteString CertificateDer(const X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) throw std::runtime_error("i2d_X509");
    ByteString bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}
