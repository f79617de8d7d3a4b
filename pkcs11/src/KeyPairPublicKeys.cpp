/*
 * Finds the key objects that share an id and turns their attributes into OpenSSL public keys, and
 * lists the ids that private keys carry. Each search goes by object class; PublicKeyOf then reads
 * the key type first, as that decides which attributes to ask for. A failed search ends the whole
 * call with no result, while a single object that cannot be read is passed over.
 */
#include "pkcs11/KeyPairPublicKeys.h"

#include <algorithm>
#include <cstring>

#include "KeyMaterial.h"
#include "pkcs11/AttributeBytes.h"

namespace {

// Refuses bytes of another size than CK_ULONG, then copies them in the machine's own byte order,
// without relying on alignment.
std::optional<CK_ULONG> UlongOf(const ByteString& bytes) {
    if (bytes.size() != sizeof(CK_ULONG)) return std::nullopt;
    CK_ULONG value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// The public key of a key object of `objectClass`, from the attributes that class carries.
EvpPkeyPtr PublicKeyOf(PKCS11Base& pkcs11, CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objectClass) {
    const std::optional<std::vector<ByteString>> type =
        pkcs11.GetAttributeValues(handle, {CKA_KEY_TYPE});
    // An empty optional equals neither key type below, so an unreadable type ends in the null at
    // the bottom.
    const std::optional<CK_ULONG> keyType = type ? UlongOf((*type)[0]) : std::nullopt;
    if (keyType == CKK_RSA) {
        const auto parts = pkcs11.GetAttributeValues(handle, {CKA_MODULUS, CKA_PUBLIC_EXPONENT});
        return parts ? RsaPublicKeyFromAttributes((*parts)[0], (*parts)[1]) : nullptr;
    }
    // An EC private key object does not carry the point as a standard attribute, so only the
    // public object can give the key; an RSA private key has its modulus and may give one too.
    if (keyType == CKK_EC && objectClass == CKO_PUBLIC_KEY) {
        const auto parts = pkcs11.GetAttributeValues(handle, {CKA_EC_PARAMS, CKA_EC_POINT});
        return parts ? EcPublicKeyFromAttributes((*parts)[0], (*parts)[1]) : nullptr;
    }
    return nullptr;
}

}  // namespace

std::optional<KeyPairPublicKeys> ReadKeyPairPublicKeys(PKCS11Base& pkcs11, const ByteString& id) {
    KeyPairPublicKeys pair;
    for (const CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        const std::optional<std::vector<CK_OBJECT_HANDLE>> found =
            pkcs11.FindObjects({{CKA_CLASS, UlongBytes(objectClass)}, {CKA_ID, id}});
        if (!found) return std::nullopt;
        // Set from the search alone, so a private key counts as present even when no public key
        // can be made from it, as with EC. With RSA the same key may enter the list twice, once
        // from each class.
        if (objectClass == CKO_PRIVATE_KEY && !found->empty()) pair.privateKeyPresent = true;
        for (const CK_OBJECT_HANDLE handle : *found) {
            if (EvpPkeyPtr key = PublicKeyOf(pkcs11, handle, objectClass)) {
                pair.publicKeys.push_back(std::move(key));
            }
        }
    }
    return pair;
}

std::optional<std::vector<ByteString>> PrivateKeyIds(PKCS11Base& pkcs11) {
    const std::optional<std::vector<CK_OBJECT_HANDLE>> found =
        pkcs11.FindObjects({{CKA_CLASS, UlongBytes(CKO_PRIVATE_KEY)}});
    if (!found) return std::nullopt;
    std::vector<ByteString> ids;
    for (const CK_OBJECT_HANDLE handle : *found) {
        const std::optional<std::vector<ByteString>> id =
            pkcs11.GetAttributeValues(handle, {CKA_ID});
        // Keys that share an id give it once, in the order found.
        if (!id || std::find(ids.begin(), ids.end(), (*id)[0]) != ids.end()) continue;
        ids.push_back((*id)[0]);
    }
    return ids;
}
