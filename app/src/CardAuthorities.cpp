#include "CardAuthorities.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>

#include "certs/CommonName.h"
#include "certs/DerEncoding.h"
#include "certs/PathAuthorities.h"
#include "common/Format.h"
#include "pkcs11/AttributeBytes.h"
#include "pkcs11/PKCS11Base.h"
#include "pkcs11/Pkcs11Log.h"
#include "platform/EventLog.h"

namespace {

constexpr CK_ULONG kCategoryAuthority = 2;
// How many identifiers are tried before a CA certificate is given up.
constexpr int kIdAttempts = 4;

// Whether the token holds a certificate object with this value; nothing when the search
// failed.
std::optional<bool> HoldsCertificate(PKCS11Base& pkcs11, const ByteString& der) {
    const auto found =
        pkcs11.FindObjects({{CKA_CLASS, UlongBytes(CKO_CERTIFICATE)}, {CKA_VALUE, der}});
    if (!found) return std::nullopt;
    return !found->empty();
}

// An ID for the CA certificate that no object of the token carries (a key under it would
// be paired with the CA certificate): its subject key identifier, which is what the
// certificates it issued name as their authority's key and what clients look issuers up
// by, else the SHA-1 digest of its public key; digested once more while it is taken.
// Nothing when none is free or the token could not tell.
std::optional<ByteString> FreeId(PKCS11Base& pkcs11, X509* authority) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ByteString id;
    if (const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(authority);
        keyId != nullptr && ASN1_STRING_length(keyId) > 0) {
        const unsigned char* bytes = ASN1_STRING_get0_data(keyId);
        id.assign(bytes, bytes + ASN1_STRING_length(keyId));
    } else if (X509_pubkey_digest(authority, EVP_sha1(), digest, &length) == 1) {
        id.assign(digest, digest + length);
    } else {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        const auto taken = pkcs11.FindObjects({{CKA_ID, id}});
        if (!taken) return std::nullopt;
        if (taken->empty()) return id;
        if (EVP_Digest(id.data(), id.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
            return std::nullopt;
        }
        id.assign(digest, digest + length);
    }
    return std::nullopt;
}

void Warn(const std::string& name, const char* what) {
    ReportEvent(EVENTLOG_WARNING_TYPE,
                VtrCommon::FormatText("The CA certificate \"%s\" that verified the renewal was "
                                      "not written to the card: %s; clients that trust only the "
                                      "root may not find the path",
                                      name.c_str(), what));
}

}  // namespace

void WriteCardAuthorities(PKCS11Base& pkcs11, const std::vector<X509*>& path) {
    for (X509* authority : AuthoritiesToInstall(path)) {
        const std::string name = GetSubjectCommonName(authority);
        const ByteString der = CertificateDer(authority);
        const ByteString subject = EncodeDer(i2d_X509_NAME, X509_get_subject_name(authority));
        if (der.empty() || subject.empty()) {
            Warn(name, "it does not encode");
            continue;
        }
        const std::optional<bool> held = HoldsCertificate(pkcs11, der);
        if (!held) {
            Warn(name, "the token could not be searched");
            continue;
        }
        if (*held) continue;
        const std::optional<ByteString> id = FreeId(pkcs11, authority);
        if (!id) {
            Warn(name, "no free object ID");
            continue;
        }
        const std::string label = name.empty() ? std::string("CA certificate") : name;
        const std::vector<RawAttribute> attributes = {
            {CKA_CLASS, UlongBytes(CKO_CERTIFICATE)},
            {CKA_TOKEN, BoolBytes(true)},
            {CKA_PRIVATE, BoolBytes(false)},
            {CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509)},
            {CKA_CERTIFICATE_CATEGORY, UlongBytes(kCategoryAuthority)},
            {CKA_LABEL, ByteString(label.begin(), label.end())},
            {CKA_ID, *id},
            {CKA_SUBJECT, subject},
            {CKA_VALUE, der}};
        if (!pkcs11.CreateObjectWithAttributes(attributes)) {
            const std::string error = TakeLastPkcs11Error();
            Warn(name, error.empty() ? "the token refused it" : error.c_str());
            continue;
        }
        ReportEvent(EVENTLOG_INFORMATION_TYPE,
                    VtrCommon::FormatText("The CA certificate \"%s\" was written to the card",
                                          name.c_str()));
    }
}
