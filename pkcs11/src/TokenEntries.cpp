/*
 * Turns raw attribute bytes into token entries. The builders read values by fixed position without
 * checking the vector's length, so a missing attribute must still have its slot, left empty.
 * PublicKeyEntry also hands out the key type, by which PublicKeyFromNumbers picks the RSA or EC
 * decoder.
 */
#include "TokenEntries.h"

#include <openssl/x509v3.h>

#include <cstring>

#include "KeyMaterial.h"
#include "ModuleText.h"
#include "certs/Hex.h"

namespace {

std::string LabelText(const ByteString& bytes) {
    return AttributeText(bytes.data(), bytes.size());
}

// Moves the bytes out, so the caller's slot must not be relied on afterwards.
std::optional<ByteString> OptionalValue(ByteString& bytes) {
    if (bytes.empty()) return std::nullopt;
    return std::move(bytes);
}

}  // namespace

CertificateObject CertificateEntry(std::vector<ByteString>& values) {
    CertificateObject entry;
    entry.id = BytesToHex(values[0]);
    entry.label = LabelText(values[1]);
    entry.value = OptionalValue(values[2]);
    if (!entry.value) return entry;
    const unsigned char* cursor = entry.value->data();
    // Parsing advances cursor, not entry.value. If it fails, the entry still carries id, label and
    // value, but no certificate or public key.
    entry.certificate.reset(d2i_X509(nullptr, &cursor, static_cast<long>(entry.value->size())));
    if (!entry.certificate) return entry;
    X509_check_purpose(entry.certificate.get(), -1, 0);  // fills the extension cache
    entry.publicKey.reset(X509_get_pubkey(entry.certificate.get()));
    return entry;
}

PublicKeyObject PublicKeyEntry(std::vector<ByteString>& values, CK_KEY_TYPE& keyType) {
    PublicKeyObject entry;
    entry.id = BytesToHex(values[0]);
    entry.label = LabelText(values[1]);
    keyType = 0;
    // A longer value is cut to the size of CK_KEY_TYPE; a shorter one leaves the remaining bytes
    // zero.
    std::memcpy(&keyType, values[2].data(), std::min(sizeof keyType, values[2].size()));
    // For encrypt and wrap any nonzero byte counts as set, while verify needs exactly CK_TRUE:
    // bytes 0, 1, 2 give signatureOnly false, 0, 1, 0 give true.
    const bool encrypt = !values[3].empty() && values[3][0] != CK_FALSE;
    const bool verify = !values[4].empty() && values[4][0] == CK_TRUE;
    const bool wrap = !values[5].empty() && values[5][0] != CK_FALSE;
    entry.signatureOnly = !encrypt && verify && !wrap;
    return entry;
}

PrivateKeyObject PrivateKeyEntry(std::vector<ByteString>& values) {
    PrivateKeyObject entry;
    entry.id = BytesToHex(values[0]);
    entry.label = LabelText(values[1]);
    // An empty value counts as not extractable.
    entry.extractable = !values[2].empty() && values[2][0] == CK_TRUE;
    return entry;
}

DataObject DataEntry(std::vector<ByteString>& values) {
    DataObject entry;
    entry.label = LabelText(values[0]);
    entry.application = LabelText(values[1]);
    entry.value = OptionalValue(values[2]);
    return entry;
}

EvpPkeyPtr PublicKeyFromNumbers(CK_KEY_TYPE keyType, const ByteString& first,
                                const ByteString& second) {
    if (keyType == CKK_RSA) return RsaPublicKeyFromAttributes(first, second);
    if (keyType == CKK_EC) return EcPublicKeyFromAttributes(first, second);
    return nullptr;
}
