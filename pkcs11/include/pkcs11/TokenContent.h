#pragma once

#include <map>
#include <optional>
#include <string>

#include "certs/OpenSslPtr.h"
#include "pkcs11/Cryptoki.h"

// Fields every token object entry has.
struct TokenObjectEntry {
    std::string label;  // CKA_LABEL up to its first zero byte, at most 4095 bytes
    // C_GetObjectSize; absent when that call failed or the module could not tell the size
    std::optional<CK_ULONG> objectSize;
};

// Entries of objects that carry a CKA_ID (certificates and keys).
struct IdentifiedObjectEntry : TokenObjectEntry {
    std::string id;  // CKA_ID as lower-case hex; empty for an empty ID

    std::string GetId() const { return id; }
};

struct CertificateObject : IdentifiedObjectEntry {
    std::optional<ByteString> value;  // CKA_VALUE (DER); absent when its length is 0
    X509Ptr certificate;              // value decoded; null when absent or not DER
    EvpPkeyPtr publicKey;             // the certificate's public key, or null

    // SHA-1 fingerprint of `certificate` as hex; empty when there is no certificate.
    std::string GetFingerprint() const;
};

struct PublicKeyObject : IdentifiedObjectEntry {
    // CKA_ENCRYPT false, CKA_VERIFY exactly 1 and CKA_WRAP false.
    bool signatureOnly = false;
    // Rebuilt from the RSA or EC attributes; null for other key types or unreadable ones.
    EvpPkeyPtr publicKey;
};

struct PrivateKeyObject : IdentifiedObjectEntry {
    bool extractable = false;  // CKA_EXTRACTABLE exactly 1
};

struct DataObject : TokenObjectEntry {
    std::string application;  // CKA_APPLICATION up to its first zero byte, at most 4095 bytes
    std::optional<ByteString> value;  // CKA_VALUE; absent when its length is 0

    std::string GetId() const { return {}; }  // data objects have no ID
};

// A snapshot of the token's objects, each map ordered by ascending object handle. The
// entries own their buffers and OpenSSL objects.
struct TokenContent {
    std::map<CK_OBJECT_HANDLE, CertificateObject> certificates;
    std::map<CK_OBJECT_HANDLE, PublicKeyObject> publicKeys;
    std::map<CK_OBJECT_HANDLE, PrivateKeyObject> privateKeys;
    std::map<CK_OBJECT_HANDLE, DataObject> dataObjects;

    // Null when the handle is not in the map.
    const CertificateObject* GetCertificateObject(CK_OBJECT_HANDLE handle) const;
    const PublicKeyObject* GetPublicKeyObject(CK_OBJECT_HANDLE handle) const;
};
