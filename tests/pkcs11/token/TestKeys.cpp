/*
 * Supplies token tests with certificates, keys and the attribute bytes expected for them. Key
 * pairs come either freshly generated or from the shared test keys, and both kinds pass through
 * one helper that writes the three DER files. The loaders read such files back, and the remaining
 * functions encode parts of a key or certificate into byte strings. Buffers allocated by OpenSSL
 * are copied into the result and then freed.
 */
#include "token/TestKeys.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/CertFactory.h"

namespace {

// Returns the number as big-endian bytes without leading zeros: 65537 would give the three bytes
// 01 00 01, and a 2048-bit modulus gives 256 bytes. A key without the named parameter throws with
// that name as the message.
ByteString BignumParam(const EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which is why it is freed below.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error(name);
    ByteString bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return bytes;
}

// Signs a certificate for the given key and writes it with both key halves. The key is only
// borrowed; the caller keeps ownership.
KeyFiles WriteKeyFiles(const std::string& directory, const std::string& name, EVP_PKEY* key,
                       const std::string& commonName) {
    TestSupport::CertOptions options;
    options.key = key;
    options.subject = TestSupport::CommonNames({commonName});
    const X509Ptr certificate = TestSupport::MakeCertificate(options);
    const std::string base = directory + "/" + name;
    KeyFiles files{base + ".cert.der", base + ".key.der", base + ".pub.der"};
    TestSupport::WriteDerFile(files.certificate, certificate.get());
    TestSupport::WritePrivateKeyDerFile(files.privateKey, key);
    // A null output pointer makes i2d allocate the buffer and return its length.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) throw std::runtime_error("i2d_PUBKEY");
    TestSupport::WriteFile(files.publicKey, std::vector<unsigned char>(der, der + length));
    OPENSSL_free(der);
    return files;
}

}  // namespace

// Each call generates a new key pair, so two calls with the same name leave files of different
// keys.
KeyFiles MakeKeyFiles(const std::string& directory, const std::string& name, KeyAlgorithm algorithm,
                      const std::string& commonName) {
    const EvpPkeyPtr key =
        TestSupport::GenerateKey(algorithm == KeyAlgorithm::Rsa2048 ? TestSupport::KeyType::Rsa2048
                                                                    : TestSupport::KeyType::EcP256);
    return WriteKeyFiles(directory, name, key.get(), commonName);
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

X509Ptr LoadCertificate(const std::string& derFile) {
    const std::string der = ReadFileBytes(derFile);
    // The parser moves this cursor, while the bytes stay owned by der. Malformed input shows up as
    // a null result.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

EvpPkeyPtr LoadPrivateKey(const std::string& derFile) {
    const std::string der = ReadFileBytes(derFile);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    // The key type is detected from the data, so RSA and EC files load through the same call.
    return EvpPkeyPtr(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
}

EvpPkeyPtr LoadPublicKey(const std::string& derFile) {
    const std::string der = ReadFileBytes(derFile);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return EvpPkeyPtr(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
}

// The static local is built on the first call, even when several threads arrive together, and
// later calls get the same object.
const TestKeys& TestKeys::Get() {
    static const TestKeys keys;
    return keys;
}

TestKeys::TestKeys() {
    // The constructor body runs after all members are initialized, so the directory exists
    // although it is declared last.
    const std::string directory = directory_.path().string();
    rsa = WriteKeyFiles(directory, "rsa", TestSupport::GetTestKey(TestSupport::KeyType::Rsa2048),
                        "RSA test");
    ec = WriteKeyFiles(directory, "ec", TestSupport::GetTestKey(TestSupport::KeyType::EcP256),
                       "EC test");
}

ByteString RsaModulus(const EVP_PKEY* key) {
    return BignumParam(key, OSSL_PKEY_PARAM_RSA_N);
}
ByteString RsaPublicExponent(const EVP_PKEY* key) {
    return BignumParam(key, OSSL_PKEY_PARAM_RSA_E);
}

ByteString EcParameters(const EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Only the domain parameters are encoded; for a named curve that is the DER object identifier
    // of the curve.
    const int length = i2d_KeyParams(key, &der);
    if (length <= 0) throw std::runtime_error("i2d_KeyParams");
    ByteString bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

ByteString EcPoint(const EVP_PKEY* key) {
    unsigned char* point = nullptr;
    // The OpenSSL function takes a non-const key, hence the cast. An uncompressed P-256 point has
    // 65 bytes: 04, then 32 bytes each for X and Y.
    const size_t length = EVP_PKEY_get1_encoded_public_key(const_cast<EVP_PKEY*>(key), &point);
    if (length == 0) throw std::runtime_error("encoded public key");
    ByteString bytes(point, point + length);
    OPENSSL_free(point);
    return bytes;
}

// Puts the tag and length in front of the content: a 65-byte point becomes 67 bytes starting with
// 04 41.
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

// Encodes the whole certificate, signature included.
ByteString CertificateDer(const X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) throw std::runtime_error("i2d_X509");
    ByteString bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}
