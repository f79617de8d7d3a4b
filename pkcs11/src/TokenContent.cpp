/*
 * Looks up token objects by handle and computes a certificate's fingerprint, giving null or an
 * empty string when there is none.
 */
#include "pkcs11/TokenContent.h"

#include "certs/Fingerprint.h"

std::string CertificateObject::GetFingerprint() const {
    if (!certificate) return {};
    return GetCertificateFingerprint(certificate.get());
}

// The pointer refers into certificates, so it must not outlive that entry.
const CertificateObject* TokenContent::GetCertificateObject(CK_OBJECT_HANDLE handle) const {
    const auto found = certificates.find(handle);
    return found == certificates.end() ? nullptr : &found->second;
}

const PublicKeyObject* TokenContent::GetPublicKeyObject(CK_OBJECT_HANDLE handle) const {
    const auto found = publicKeys.find(handle);
    return found == publicKeys.end() ? nullptr : &found->second;
}
