/*
 * Turns the DER bytes of one certificate into texts and numbers for display.
 * ReadCertificateDetails parses the bytes, refuses anything that is not exactly one certificate,
 * and fills the fields through small helpers around OpenSSL calls. Helpers that print write to a
 * memory BIO whose content is copied into a string. A field that cannot be read ends up empty, as
 * a dash or at its default, and does not fail the whole read. OpenSSL's error queue is cleared on
 * both ways out, so such failures do not surface in later calls.
 */
#include "ui/CertificateDetails.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "certs/Fingerprint.h"
#include "certs/Hex.h"
#include "certs/OpenSslPtr.h"

namespace {

// Names as one line with the attribute short names, UTF-8 kept as it is.
constexpr unsigned long kNameFlags = XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB;

struct EkuDeleter {
    void operator()(EXTENDED_KEY_USAGE* eku) const { EXTENDED_KEY_USAGE_free(eku); }
};

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // The BIO keeps ownership of this memory, so the text is copied before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

template <typename Print>
std::string PrintToText(Print print) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    // A printer reports success with a positive value; after a failure any partial output is
    // dropped.
    if (!bio || print(bio.get()) <= 0) return {};
    return BioText(bio.get());
}

std::string NameText(const X509_NAME* name) {
    return PrintToText(
        [name](BIO* bio) { return X509_NAME_print_ex(bio, name, 0, kNameFlags) >= 0 ? 1 : 0; });
}

std::string SerialText(const ASN1_INTEGER* serial) {
    if (serial == nullptr) return {};
    const std::string magnitude =
        BytesToHex(ASN1_STRING_get0_data(serial), static_cast<size_t>(ASN1_STRING_length(serial)));
    // The bytes of an ASN1_INTEGER hold only the magnitude and its type holds the sign, so the
    // minus is put back in front of the hex digits.
    return ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? "-" + magnitude : magnitude;
}

std::string TimeText(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "-";
    std::array<char, 80> text{};  // room for any int the format could be given
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02d %02d:%02d:%02d UTC",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text.data();
}

std::string DigestText(X509* certificate, const EVP_MD* digest) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned int length = 0;
    if (X509_digest(certificate, digest, bytes.data(), &length) != 1) return {};
    // Only the digest's real length is converted, 32 bytes for SHA-256, not the whole buffer.
    return BytesToHex(bytes.data(), length);
}

void ReadKey(X509* certificate, CertificateDetails& details) {
    // The key still belongs to the certificate and must not be freed here. Without a readable key
    // the key fields keep their defaults.
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr) return;
    const char* typeName = EVP_PKEY_get0_type_name(key);
    // If the key has no type name to give, the short name of its base identifier is used instead.
    details.keyType = typeName != nullptr ? typeName : OBJ_nid2sn(EVP_PKEY_get_base_id(key));
    std::array<char, 80> group{};
    size_t groupLength = 0;
    // A key with a named group gets it in brackets, such as "EC (prime256v1)"; when there is no
    // group name the type stands alone.
    if (EVP_PKEY_get_group_name(key, group.data(), group.size(), &groupLength) == 1 &&
        groupLength > 0) {
        details.keyType += " (" + std::string(group.data(), groupLength) + ")";
    }
    details.keyBits = EVP_PKEY_get_bits(key);
}

std::vector<std::string> KeyUsageNames(X509* certificate) {
    static const std::pair<uint32_t, const char*> kBits[] = {
        {KU_DIGITAL_SIGNATURE, "digitalSignature"},
        {KU_NON_REPUDIATION, "nonRepudiation"},
        {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
        {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
        {KU_KEY_AGREEMENT, "keyAgreement"},
        {KU_KEY_CERT_SIGN, "keyCertSign"},
        {KU_CRL_SIGN, "cRLSign"},
        {KU_ENCIPHER_ONLY, "encipherOnly"},
        {KU_DECIPHER_ONLY, "decipherOnly"},
    };
    std::vector<std::string> names;
    // Without the extension X509_get_key_usage returns a value with all bits set, which would list
    // every usage, so its presence is tested first.
    if ((X509_get_extension_flags(certificate) & EXFLAG_KUSAGE) == 0) return names;
    const uint32_t usage = X509_get_key_usage(certificate);
    for (const auto& [bit, name] : kBits) {
        if ((usage & bit) != 0) names.emplace_back(name);
    }
    return names;
}

std::string ObjectText(const ASN1_OBJECT* object) {
    std::array<char, 128> dotted{};
    // The final 1 asks for the dotted number even when OpenSSL knows a name. A known object then
    // reads "TLS Web Server Authentication (1.3.6.1.5.5.7.3.1)", an unknown one just its number.
    OBJ_obj2txt(dotted.data(), static_cast<int>(dotted.size()), object, 1);
    const int nid = OBJ_obj2nid(object);
    if (nid == NID_undef) return dotted.data();
    return std::string(OBJ_nid2ln(nid)) + " (" + dotted.data() + ")";
}

std::vector<std::string> ExtendedKeyUsageNames(X509* certificate) {
    std::vector<std::string> names;
    // The decoded list is a new object that the caller must free, hence the owning pointer. An
    // absent or undecodable extension gives null and so an empty result.
    const std::unique_ptr<EXTENDED_KEY_USAGE, EkuDeleter> usages(static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
    if (!usages) return names;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
        names.push_back(ObjectText(sk_ASN1_OBJECT_value(usages.get(), i)));
    }
    return names;
}

}  // namespace

std::optional<CertificateDetails> ReadCertificateDetails(const std::vector<unsigned char>& der) {
    // d2i_X509 moves this pointer past what it has read, which is what the check for trailing
    // bytes compares: a 900-byte certificate in a 902-byte buffer leaves it two bytes short of the
    // end.
    const unsigned char* cursor = der.data();
    const X509Ptr certificate(
        der.empty() ? nullptr : d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // Bytes after the certificate mean these are not the bytes of one certificate.
    if (!certificate || cursor != der.data() + der.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    X509* x = certificate.get();
    // A purpose of -1 tests for no particular use; the call makes OpenSSL parse and cache the
    // extensions that the key usage is read from.
    X509_check_purpose(x, -1, 0);

    CertificateDetails details;
    details.subject = NameText(X509_get_subject_name(x));
    details.issuer = NameText(X509_get_issuer_name(x));
    details.serialNumber = SerialText(X509_get0_serialNumber(x));
    details.notBefore = TimeText(X509_get0_notBefore(x));
    details.notAfter = TimeText(X509_get0_notAfter(x));
    details.sha1Fingerprint = GetCertificateFingerprint(x);
    details.sha256Fingerprint = DigestText(x, EVP_sha256());
    ReadKey(x, details);
    details.keyUsage = KeyUsageNames(x);
    details.extendedKeyUsage = ExtendedKeyUsageNames(x);
    details.textDump =
        PrintToText([x](BIO* bio) { return X509_print_ex(bio, x, kNameFlags, X509_FLAG_COMPAT); });
    details.pem = PrintToText([x](BIO* bio) { return PEM_write_bio_X509(bio, x); });
    ERR_clear_error();
    return details;
}
