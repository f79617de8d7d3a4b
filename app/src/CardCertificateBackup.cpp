/*
 * Saves a card certificate's attributes so that the object can be created again after it is
 * destroyed, and confirms by reading back which certificate a handle names. BackUpCardCertificate
 * has to run while the object still exists; RestoreCardCertificate then passes the saved list on
 * unchanged. The confirming functions compare the class and the complete DER value, because an ID
 * alone does not tell two certificates apart. A failed read or search ends as nothing or false,
 * never as a match. CardInstallRefusal judges its inputs without touching the token.
 */
#include "CardCertificateBackup.h"

#include <openssl/err.h>

#include <cstring>

#include "certs/DerEncoding.h"
#include "certs/Hex.h"
#include "pkcs11/AttributeBytes.h"
#include "pkcs11/TokenContent.h"

namespace {

// Read in one go; every certificate object has them.
const std::vector<CK_ATTRIBUTE_TYPE> kIdentity = {CKA_CLASS, CKA_VALUE, CKA_CERTIFICATE_TYPE,
                                                  CKA_ID, CKA_LABEL};
// Kept as well when the token tells them; a token may leave any of them out.
const std::vector<CK_ATTRIBUTE_TYPE> kDetails = {CKA_PRIVATE, CKA_SUBJECT, CKA_ISSUER,
                                                 CKA_SERIAL_NUMBER};

constexpr size_t kMaxLabelBytes = 4095;

// The token hands numbers over as raw bytes in the size of CK_ULONG. Any other length, empty
// included, is a mismatch, which also keeps the copy within bounds.
bool IsUlong(const ByteString& bytes, CK_ULONG expected) {
    if (bytes.size() != sizeof(CK_ULONG)) return false;
    CK_ULONG value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value == expected;
}

}  // namespace

std::optional<CardCertificateBackup> BackUpCardCertificate(PKCS11Base& pkcs11,
                                                           CK_OBJECT_HANDLE handle,
                                                           const CertificateObject& object) {
    if (!object.value) return std::nullopt;
    const std::optional<std::vector<ByteString>> identity =
        pkcs11.GetAttributeValues(handle, kIdentity);
    if (!identity) return std::nullopt;
    // The positions follow kIdentity: 0 class, 1 value, 2 type, 3 ID, 4 label. Reordering that
    // list means changing every index here.
    const ByteString& objectClass = (*identity)[0];
    const ByteString& value = (*identity)[1];
    if (!IsUlong(objectClass, CKO_CERTIFICATE) || value != *object.value) return std::nullopt;

    CardCertificateBackup backup;
    // The certificate type has to stay third, since the fallback at the end addresses it as
    // attributes[2].
    backup.attributes = {{CKA_TOKEN, BoolBytes(true)},
                         {CKA_CLASS, objectClass},
                         {CKA_CERTIFICATE_TYPE, (*identity)[2]}};
    const std::optional<std::vector<ByteString>> details =
        pkcs11.GetAttributeValues(handle, kDetails);
    // The details are optional: when this read fails, the backup goes on without them.
    if (details) {
        for (size_t i = 0; i < kDetails.size(); ++i) {
            // An empty subject, issuer or serial number is what the token fills in itself.
            if ((*details)[i].empty()) continue;
            backup.attributes.push_back({kDetails[i], (*details)[i]});
        }
    }
    backup.attributes.push_back({CKA_LABEL, (*identity)[4]});
    backup.attributes.push_back({CKA_ID, (*identity)[3]});
    backup.attributes.push_back({CKA_VALUE, value});
    // An empty type is replaced by X.509, so the template names a type.
    if (backup.attributes[2].value.empty()) backup.attributes[2].value = UlongBytes(CKC_X_509);
    return backup;
}

const ByteString& CardCertificateBackup::Value() const {
    // Static, so the reference stays valid after the return; otherwise it points into this
    // backup's own list.
    static const ByteString kNone;
    for (const RawAttribute& attribute : attributes) {
        if (attribute.type == CKA_VALUE) return attribute.value;
    }
    return kNone;
}

std::optional<std::vector<CK_OBJECT_HANDLE>> FindCertificatesWithId(PKCS11Base& pkcs11,
                                                                    const ByteString& id) {
    return pkcs11.FindObjects({{CKA_CLASS, UlongBytes(CKO_CERTIFICATE)}, {CKA_ID, id}});
}

std::optional<CK_OBJECT_HANDLE> FindCertificateWithValue(PKCS11Base& pkcs11,
                                                         const std::string& idHex,
                                                         const ByteString& der,
                                                         CK_OBJECT_HANDLE except) {
    ByteString id;
    // An empty der is refused because it would equal a value that reads back empty.
    if (der.empty() || !HexToBytes(idHex, id)) return std::nullopt;
    // A failed search and a search without a match both come back as nothing, so callers cannot
    // tell them apart.
    const std::optional<std::vector<CK_OBJECT_HANDLE>> found = FindCertificatesWithId(pkcs11, id);
    if (!found) return std::nullopt;
    for (const CK_OBJECT_HANDLE handle : *found) {
        // Skipping `except` keeps an object already known, even one with the same value, from
        // being taken for the written one.
        if (handle != except && StillHoldsCertificate(pkcs11, handle, der)) return handle;
    }
    return std::nullopt;
}

bool StillHoldsCertificate(PKCS11Base& pkcs11, CK_OBJECT_HANDLE handle, const ByteString& der) {
    const std::optional<std::vector<ByteString>> read =
        pkcs11.GetAttributeValues(handle, {CKA_CLASS, CKA_VALUE});
    return read && IsUlong((*read)[0], CKO_CERTIFICATE) && (*read)[1] == der;
}

bool HoldsWrittenCertificate(PKCS11Base& pkcs11, CK_OBJECT_HANDLE handle, const std::string& idHex,
                             const ByteString& der) {
    ByteString id;
    if (der.empty() || !HexToBytes(idHex, id)) return false;
    const std::optional<std::vector<ByteString>> read =
        pkcs11.GetAttributeValues(handle, {CKA_CLASS, CKA_ID, CKA_VALUE});
    // The ID is compared as well, since the handle was not found through a search by ID.
    return read && IsUlong((*read)[0], CKO_CERTIFICATE) && (*read)[1] == id && (*read)[2] == der;
}

bool RefusesSecondCertificate(CK_RV rv) {
    // A device, memory, session or login failure says nothing about the ID: deleting the old
    // certificate first would only put it at risk.
    return rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_ATTRIBUTE_VALUE_INVALID;
}

bool RestoreCardCertificate(PKCS11Base& pkcs11, const CardCertificateBackup& backup) {
    // The token assigns the new object its own handle; the one from before the deletion must not
    // be used for it.
    return pkcs11.CreateObjectWithAttributes(backup.attributes);
}

FailureKind CardInstallRefusal(const std::string& idHex, const std::string& label,
                               X509* newCertificate) {
    ByteString id;
    if (!HexToBytes(idHex, id)) return FailureKind::CardIdUnusable;
    // 4095 bytes still pass and 4096 do not; a zero byte anywhere in the label is refused too.
    if (label.size() > kMaxLabelBytes || label.find('\0') != std::string::npos) {
        return FailureKind::CardLabelUnusable;
    }
    // This test must come before the encoding below, which reads the subject from the certificate.
    if (newCertificate == nullptr) return FailureKind::CardNoNewCertificate;
    const bool encodes = !CertificateDer(newCertificate).empty() &&
                         !EncodeDer(i2d_X509_NAME, X509_get_subject_name(newCertificate)).empty();
    if (!encodes) return FailureKind::CardNewNotEncodable;
    return FailureKind::None;
}
