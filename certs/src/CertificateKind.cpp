#include "certs/CertificateKind.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "LabelText.h"
#include "certs/CertificateTime.h"
#include "certs/QcStatements.h"

namespace {

// Certificates whose notBefore is later than this are classified by their QcType statement,
// earlier ones by the mere presence of the qcStatements extension.
constexpr const char* kQcTypeCutOver = "20160630120000";

constexpr const char* kQcComplianceOid = "0.4.0.1862.1.1";
constexpr const char* kQcTypeOid = "0.4.0.1862.1.6";
constexpr const char* kQcTypeEsignOid = "0.4.0.1862.1.6.1";
constexpr const char* kQcTypeEsealOid = "0.4.0.1862.1.6.2";
constexpr const char* kQcTypeWebOid = "0.4.0.1862.1.6.3";

constexpr uint32_t kAuthenticationUsages = KU_DIGITAL_SIGNATURE | KU_KEY_AGREEMENT;
constexpr uint32_t kEncryptionUsages = KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT;
constexpr uint32_t kSigningUsages = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;

bool IsNonEmptySubset(uint32_t bits, uint32_t allowed) {
    return (bits & allowed) != 0 && (bits & ~allowed) == 0;
}

struct Usages {
    std::optional<uint32_t> keyUsage;          // KU_* bits as OpenSSL caches them
    std::optional<uint32_t> extendedKeyUsage;  // XKU_* flags
};

// keyUsage decoded directly: first octet in the low byte, second octet shifted by eight.
std::optional<uint32_t> DecodeKeyUsage(X509* certificate) {
    auto* bits = static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(certificate, NID_key_usage, nullptr, nullptr));
    if (bits == nullptr) return std::nullopt;
    uint32_t value = 0;
    if (bits->length > 0) value = bits->data[0];
    if (bits->length > 1) value |= static_cast<uint32_t>(bits->data[1]) << 8;
    ASN1_BIT_STRING_free(bits);
    return value;
}

// extendedKeyUsage decoded directly into the flags OpenSSL's cache uses; purposes outside
// the recognised list set nothing.
std::optional<uint32_t> DecodeExtendedKeyUsage(X509* certificate) {
    auto* purposes = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr));
    if (purposes == nullptr) return std::nullopt;
    uint32_t flags = 0;
    for (int i = 0; i < sk_ASN1_OBJECT_num(purposes); ++i) {
        switch (OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes, i))) {
            case NID_server_auth:
                flags |= XKU_SSL_SERVER;
                break;
            case NID_client_auth:
                flags |= XKU_SSL_CLIENT;
                break;
            case NID_email_protect:
                flags |= XKU_SMIME;
                break;
            case NID_code_sign:
                flags |= XKU_CODE_SIGN;
                break;
            case NID_ms_sgc:
            case NID_ns_sgc:
                flags |= XKU_SGC;
                break;
            case NID_OCSP_sign:
                flags |= XKU_OCSP_SIGN;
                break;
            case NID_time_stamp:
                flags |= XKU_TIMESTAMP;
                break;
            case NID_dvcs:
                flags |= XKU_DVCS;
                break;
            case NID_anyExtendedKeyUsage:
                flags |= XKU_ANYEKU;
                break;
            default:
                break;
        }
    }
    sk_ASN1_OBJECT_pop_free(purposes, ASN1_OBJECT_free);
    return flags;
}

Usages ReadUsages(X509* certificate) {
    Usages usages;
    const uint32_t flags = X509_get_extension_flags(certificate);
    if ((flags & EXFLAG_INVALID) == 0) {
        if (flags & EXFLAG_KUSAGE) usages.keyUsage = X509_get_key_usage(certificate);
        if (flags & EXFLAG_XKUSAGE) {
            usages.extendedKeyUsage = X509_get_extended_key_usage(certificate);
        }
        return usages;
    }
    // OpenSSL 3 answers "no usage" for both as soon as any extension of the certificate is
    // malformed; only a malformed keyUsage or extendedKeyUsage itself should count as absent.
    usages.keyUsage = DecodeKeyUsage(certificate);
    usages.extendedKeyUsage = DecodeExtendedKeyUsage(certificate);
    ERR_clear_error();
    return usages;
}

bool HasMalformedExtension(X509* certificate) {
    X509_check_purpose(certificate, -1, 0);
    return (X509_get_extension_flags(certificate) & EXFLAG_INVALID) != 0;
}

// X509_check_ca's answer. OpenSSL 3 answers "not a CA" as soon as any extension of the
// certificate is malformed; basicConstraints and keyUsage are then decoded directly, with
// the same rules: a keyUsage without keyCertSign is no CA, basicConstraints decides, and
// without it a keyUsage with keyCertSign does.
bool IsCaCertificate(X509* certificate) {
    if (X509_check_ca(certificate) > 0) return true;
    if (!HasMalformedExtension(certificate)) return false;
    const std::optional<uint32_t> keyUsage = DecodeKeyUsage(certificate);
    if (keyUsage && (*keyUsage & KU_KEY_CERT_SIGN) == 0) return false;
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate, NID_basic_constraints, nullptr, nullptr));
    if (constraints != nullptr) {
        const bool ca = constraints->ca != 0;
        BASIC_CONSTRAINTS_free(constraints);
        return ca;
    }
    return keyUsage.has_value();
}

// Whether the certificate names itself as its issuer. X509_check_issued refuses every
// certificate with a malformed extension; then the names and, where both decode, the key
// identifiers decide.
bool IsSelfIssued(X509* certificate) {
    if (!HasMalformedExtension(certificate)) {
        return X509_check_issued(certificate, certificate) == X509_V_OK;
    }
    if (X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) != 0)
        return false;
    auto* subjectKeyId = static_cast<ASN1_OCTET_STRING*>(
        X509_get_ext_d2i(certificate, NID_subject_key_identifier, nullptr, nullptr));
    auto* authorityKeyId = static_cast<AUTHORITY_KEYID*>(
        X509_get_ext_d2i(certificate, NID_authority_key_identifier, nullptr, nullptr));
    bool matches = true;
    if (subjectKeyId != nullptr && authorityKeyId != nullptr && authorityKeyId->keyid != nullptr) {
        matches = ASN1_OCTET_STRING_cmp(subjectKeyId, authorityKeyId->keyid) == 0;
    }
    ASN1_OCTET_STRING_free(subjectKeyId);
    AUTHORITY_KEYID_free(authorityKeyId);
    return matches;
}

std::string DottedOid(const ASN1_OBJECT* object) {
    char text[256];
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 ? std::string(text) : std::string();
}

struct QcTypeFlags {
    bool qualified = false;
    bool esign = false;
    bool eseal = false;
    bool web = false;
    bool otherType = false;
};

void AddQcTypes(const ASN1_TYPE* info, QcTypeFlags& flags) {
    if (info == nullptr || info->type != V_ASN1_SEQUENCE) return;
    const ASN1_STRING* sequence = info->value.sequence;
    QcTypePtr types = DecodeQcType(ASN1_STRING_get0_data(sequence), ASN1_STRING_length(sequence));
    if (!types) return;
    for (int i = 0; i < sk_ASN1_OBJECT_num(types.get()); ++i) {
        const std::string type = DottedOid(sk_ASN1_OBJECT_value(types.get(), i));
        if (type == kQcTypeEsignOid) {
            flags.esign = true;
        } else if (type == kQcTypeEsealOid) {
            flags.eseal = true;
        } else if (type == kQcTypeWebOid) {
            flags.web = true;
        } else {
            flags.otherType = true;
        }
    }
}

// The signing label of a certificate issued after the cut-over, from its QcType statement.
void ApplyQcTypeRule(X509* certificate, int qcIndex, std::string& label) {
    if (qcIndex < 0) return;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(certificate, qcIndex));
    QcStatementsPtr statements =
        DecodeQcStatements(ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
    if (!statements) return;

    QcTypeFlags flags;
    for (int i = 0; i < sk_QC_STATEMENT_num(statements.get()); ++i) {
        const QC_STATEMENT* statement = sk_QC_STATEMENT_value(statements.get(), i);
        const std::string id = DottedOid(statement->statementId);
        if (id == kQcComplianceOid) {
            flags.qualified = true;
        } else if (id == kQcTypeOid) {
            AddQcTypes(statement->statementInfo, flags);
        }
    }
    const bool onlyOneType = !flags.web && !flags.otherType && (flags.esign != flags.eseal);
    if (!onlyOneType) return;
    if (flags.esign) {
        LoadLabel(label, flags.qualified ? LabelString::kQualifiedSigning : LabelString::kSigning);
    } else {
        LoadLabel(label, flags.qualified ? LabelString::kQualifiedSealing : LabelString::kSealing);
    }
}

void ApplySigningRules(X509* certificate, std::string& label) {
    const int qcIndex = X509_get_ext_by_NID(certificate, NID_qcStatements, -1);
    const std::string notBefore =
        GetGeneralizedTimeText(X509_get0_notBefore(certificate)).substr(0, 14);
    if (notBefore > kQcTypeCutOver) {
        ApplyQcTypeRule(certificate, qcIndex, label);
    } else {
        LoadLabel(label, qcIndex >= 0 ? LabelString::kQualifiedSigning : LabelString::kSigning);
    }
}

}  // namespace

std::string GetCertificateKind(X509* certificate) {
    std::string label;
    LoadLabel(label, LabelString::kCertificate);
    if (certificate == nullptr) return label;

    if (IsCaCertificate(certificate)) {
        const bool selfIssued = IsSelfIssued(certificate);
        LoadLabel(label, selfIssued ? LabelString::kRootCa : LabelString::kCa);
        ERR_clear_error();
        return label;
    }

    X509_check_purpose(certificate, -1, 0);  // decodes and caches the extensions
    const Usages usages = ReadUsages(certificate);
    if (usages.keyUsage) {
        const uint32_t keyUsage = *usages.keyUsage;
        if (IsNonEmptySubset(keyUsage, kAuthenticationUsages)) {
            LoadLabel(label, LabelString::kAuthentication);
        } else if (IsNonEmptySubset(keyUsage, kEncryptionUsages)) {
            LoadLabel(label, LabelString::kEncryption);
        } else if (IsNonEmptySubset(keyUsage, kSigningUsages)) {
            ApplySigningRules(certificate, label);
        }
    }

    if (usages.extendedKeyUsage && *usages.extendedKeyUsage == XKU_CODE_SIGN) {
        LoadLabel(label, LabelString::kCodeSigning);
    }
    ERR_clear_error();
    return label;
}
