#pragma once

// Builds keys and X.509 certificates in memory for tests. Everything is declarative:
// fill a CertOptions and call MakeCertificate. Failures throw std::runtime_error, since a
// test cannot go on without its certificate.

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "certs/OpenSslPtr.h"

namespace TestSupport {

enum class KeyType { Rsa2048, EcP256 };

// A freshly generated key (RSA 2048 takes a noticeable fraction of a second).
EvpPkeyPtr GenerateKey(KeyType type);

// A key from a small pool shared by all tests: the same (type, index) always gives the same
// key, in this process and (through a cache in the build tree) across test processes.
// The pool owns the key; it stays valid until the process ends.
EVP_PKEY* GetTestKey(KeyType type, size_t index = 0);

// A new owning reference to `key` (EVP_PKEY_up_ref).
EvpPkeyPtr ShareKey(EVP_PKEY* key);

// A copy of an EC key that encodes its public point compressed.
EvpPkeyPtr CompressedPointCopy(EVP_PKEY* ecKey);

// One attribute of a distinguished name. `field` is a short name ("CN", "O", "C") or a
// dotted OID. `value` is UTF-8 and is stored in the ASN.1 string type `type`
// (V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, V_ASN1_T61STRING, V_ASN1_PRINTABLESTRING,
// V_ASN1_IA5STRING, V_ASN1_UNIVERSALSTRING ...). With `raw` set, the bytes of `value` go into
// the string unconverted (to build values that are not valid in their type).
struct NameEntry {
    std::string field;
    std::string value;
    int type = V_ASN1_UTF8STRING;
    bool raw = false;
};
using Name = std::vector<NameEntry>;

// A name of common names only, in the order given: CommonNames({"Zoe", "Adam"}).
Name CommonNames(std::vector<std::string> commonNames);

// A certificate time: relative to the moment the certificate is made, absolute, or an
// exact encoded text (stored without any check, for times OpenSSL cannot read).
struct TimeSpec {
    enum class Encoding {
        Auto,             // UTCTime for 1950-2049, GeneralizedTime otherwise (RFC 5280)
        UtcTime,          // YYMMDDHHMMSSZ
        GeneralizedTime,  // YYYYMMDDHHMMSSZ
    };

    int64_t offsetSeconds = 0;        // from now, when `absolute` is unset
    std::optional<time_t> absolute;   // seconds since the epoch, UTC
    std::optional<std::string> text;  // exact content; wins over the two above
    Encoding encoding = Encoding::Auto;

    static TimeSpec SecondsFromNow(int64_t seconds, Encoding encoding = Encoding::Auto);
    static TimeSpec DaysFromNow(int64_t days, Encoding encoding = Encoding::Auto);
    static TimeSpec At(time_t when, Encoding encoding = Encoding::Auto);
    static TimeSpec AtUtc(int year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0, Encoding encoding = Encoding::Auto);
    static TimeSpec Text(std::string encoded, Encoding encoding);
};

// Seconds since the epoch for a UTC calendar time.
time_t UtcTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Key-usage bits as OpenSSL's extension cache presents them.
namespace KeyUsage {
constexpr unsigned kDigitalSignature = 0x80;
constexpr unsigned kNonRepudiation = 0x40;
constexpr unsigned kKeyEncipherment = 0x20;
constexpr unsigned kDataEncipherment = 0x10;
constexpr unsigned kKeyAgreement = 0x08;
constexpr unsigned kKeyCertSign = 0x04;
constexpr unsigned kCrlSign = 0x02;
constexpr unsigned kEncipherOnly = 0x01;
constexpr unsigned kDecipherOnly = 0x8000;
}  // namespace KeyUsage

// Well-known object identifiers (dotted form).
namespace Oid {
inline constexpr const char* kServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* kClientAuth = "1.3.6.1.5.5.7.3.2";
inline constexpr const char* kCodeSigning = "1.3.6.1.5.5.7.3.3";
inline constexpr const char* kEmailProtection = "1.3.6.1.5.5.7.3.4";
inline constexpr const char* kQcStatements = "1.3.6.1.5.5.7.1.3";
inline constexpr const char* kQcCompliance = "0.4.0.1862.1.1";
inline constexpr const char* kQcSscd = "0.4.0.1862.1.4";
inline constexpr const char* kQcType = "0.4.0.1862.1.6";
inline constexpr const char* kQcTypeEsign = "0.4.0.1862.1.6.1";
inline constexpr const char* kQcTypeEseal = "0.4.0.1862.1.6.2";
inline constexpr const char* kQcTypeWeb = "0.4.0.1862.1.6.3";
inline constexpr const char* kAuthorityInfoAccess = "1.3.6.1.5.5.7.1.1";
inline constexpr const char* kCaIssuers = "1.3.6.1.5.5.7.48.2";
}  // namespace Oid

// One qualified-certificate statement. With `qcTypes` set, statementInfo is a SEQUENCE OF
// OBJECT IDENTIFIER holding them; with `rawInfoDer` set, statementInfo is exactly those DER
// bytes; with neither, statementInfo is left out.
struct QcStatement {
    std::string id;
    std::optional<std::vector<std::string>> qcTypes;
    std::optional<std::vector<unsigned char>> rawInfoDer;

    static QcStatement Compliance() { return {Oid::kQcCompliance, {}, {}}; }
    static QcStatement Type(std::vector<std::string> types) {
        return {Oid::kQcType, std::move(types), {}};
    }
};

// An extension given as its DER value (the content of the extnValue OCTET STRING).
struct RawExtension {
    std::string oid;
    std::vector<unsigned char> valueDer;
    bool critical = false;
};

struct CertOptions {
    // The certified key; nullptr means GetTestKey(KeyType::Rsa2048, 0).
    EVP_PKEY* key = nullptr;

    Name subject = CommonNames({"Test User"});
    // Unset: the issuer certificate's subject, or the subject for a self-signed certificate.
    std::optional<Name> issuer;
    // Signs the certificate; nullptr means self-signed with `key`.
    EVP_PKEY* issuerKey = nullptr;
    // The issuing certificate (names the issuer and gives the authority key identifier).
    X509* issuerCertificate = nullptr;

    // 0 picks a random 63-bit serial.
    uint64_t serial = 0;
    // X.509 version: 1 or 3. A version 1 certificate carries no extensions.
    int version = 3;

    TimeSpec notBefore = TimeSpec::DaysFromNow(-1);
    TimeSpec notAfter = TimeSpec::DaysFromNow(365);

    // Key-usage bits (KeyUsage::k...), unset for no keyUsage extension.
    std::optional<unsigned> keyUsage;
    bool keyUsageCritical = true;
    // Extended key usage OIDs (dotted or short names, unknown ones allowed).
    std::optional<std::vector<std::string>> extendedKeyUsage;
    // basicConstraints: unset for none, else its cA value (critical).
    std::optional<bool> basicConstraintsCa;
    std::optional<long> pathLength;
    // qcStatements extension with these statements, in this order (may be empty).
    std::optional<std::vector<QcStatement>> qcStatements;
    bool subjectKeyIdentifier = false;
    bool authorityKeyIdentifier = false;
    // authorityInfoAccess with a caIssuers entry (a URI) for each address, in order; none when
    // empty.
    // The bytes go in unchecked (a zero byte, any scheme).
    std::vector<std::string> caIssuersUris;
    // Added after all the others, in order.
    std::vector<RawExtension> extraExtensions;

    // Signature digest (ignored for key types that sign without one).
    const EVP_MD* digest = EVP_sha256();
};

// Builds and signs the certificate; the result has its extension cache filled.
X509Ptr MakeCertificate(const CertOptions& options);

// A self-signed CA certificate (basicConstraints cA, keyCertSign|cRLSign) with the given CN.
X509Ptr MakeCaCertificate(const std::string& commonName, EVP_PKEY* key,
                          X509* issuerCertificate = nullptr, EVP_PKEY* issuerKey = nullptr);

// Encodings.
std::vector<unsigned char> ToDer(X509* certificate);
std::string ToPem(X509* certificate);
X509Ptr FromDer(const std::vector<unsigned char>& der);
X509Ptr FromPem(const std::string& pem);
std::string PrivateKeyToPem(EVP_PKEY* key);                 // PKCS#8, unencrypted
std::vector<unsigned char> PrivateKeyToDer(EVP_PKEY* key);  // PKCS#8, unencrypted
std::string PublicKeyToPem(EVP_PKEY* key);                  // SubjectPublicKeyInfo

// Files (created or replaced).
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
void WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);
void WriteDerFile(const std::filesystem::path& path, X509* certificate);
void WritePemFile(const std::filesystem::path& path, X509* certificate);
void WritePrivateKeyPemFile(const std::filesystem::path& path, EVP_PKEY* key);
void WritePrivateKeyDerFile(const std::filesystem::path& path, EVP_PKEY* key);

}  // namespace TestSupport
