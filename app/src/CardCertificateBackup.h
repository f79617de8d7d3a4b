#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/FailureReason.h"
#include "pkcs11/PKCS11Base.h"

struct CertificateObject;

// What is needed to write a card certificate back exactly as it was: the attributes read
// from the object itself just before it is destroyed.
struct CardCertificateBackup {
    std::vector<RawAttribute> attributes;

    // The saved CKA_VALUE (empty when absent).
    const ByteString& Value() const;
};

// Reads the object behind `handle` and confirms that it is still the certificate that was
// read at the start (class certificate, the same value). Returns the attributes to write it
// back with; nothing when the object cannot be read or is something else now.
std::optional<CardCertificateBackup> BackUpCardCertificate(PKCS11Base& pkcs11,
                                                           CK_OBJECT_HANDLE handle,
                                                           const CertificateObject& object);

// Writes the saved certificate back onto the token; true when it was written.
bool RestoreCardCertificate(PKCS11Base& pkcs11, const CardCertificateBackup& backup);

// The certificate objects under the ID `id` (raw bytes); nothing when the search failed.
std::optional<std::vector<CK_OBJECT_HANDLE>> FindCertificatesWithId(PKCS11Base& pkcs11,
                                                                    const ByteString& id);

// The certificate object under `idHex`, other than `except`, whose value is `der`: how a
// written certificate is confirmed by reading it back. Nothing when there is none.
std::optional<CK_OBJECT_HANDLE> FindCertificateWithValue(PKCS11Base& pkcs11,
                                                         const std::string& idHex,
                                                         const ByteString& der,
                                                         CK_OBJECT_HANDLE except);

// True when `handle` names a certificate object under `idHex` whose value is `der`: how a
// certificate written under a known handle is confirmed, without searching the token.
bool HoldsWrittenCertificate(PKCS11Base& pkcs11, CK_OBJECT_HANDLE handle, const std::string& idHex,
                             const ByteString& der);

// True when a failed C_CreateObject of a certificate is how the token says that it keeps
// one certificate per ID: the template was refused, not the token or the session failing.
bool RefusesSecondCertificate(CK_RV rv);

// True when `handle` still names a certificate object with this value.
bool StillHoldsCertificate(PKCS11Base& pkcs11, CK_OBJECT_HANDLE handle, const ByteString& der);

// Why the renewed certificate could not be written under this ID and label; None when an
// install can be attempted.
FailureKind CardInstallRefusal(const std::string& idHex, const std::string& label,
                               X509* newCertificate);
