/*
 * Turns the raw attribute values of a probed token into typed certificate, public key and private
 * key entries, each stored under its object handle. An object is used only if its class is one of
 * these three and its number of values fits that class; others are skipped silently. Certificate
 * categories go into a separate map, and a handle seen twice keeps the later entry.
 */
#include "pkcs11/ProbedTokenContent.h"

#include <cstring>

#include "TokenEntries.h"

namespace {

// The helper's fields per class: the search's template, then what it read apart.
constexpr size_t kCertificateFields = 4;  // ID, label, value, category
constexpr size_t kPublicKeyFields = 8;    // six of the template, two numbers
constexpr size_t kPrivateKeyFields = 3;

}  // namespace

ProbedTokenContent TokenContentOf(const ProbedToken& token) {
    ProbedTokenContent probed;
    probed.content = std::make_unique<TokenContent>();
    TokenContent& content = *probed.content;
    for (const ProbedObject& object : token.objects) {
        std::vector<ByteString> values = object.values;
        if (object.objectClass == CKO_CERTIFICATE && values.size() == kCertificateFields) {
            // The category is optional: if absent or not exactly the size of a CK_ULONG, the
            // certificate is still added, just without a category.
            if (object.present[3] && values[3].size() == sizeof(CK_ULONG)) {
                CK_ULONG category = 0;
                std::memcpy(&category, values[3].data(), sizeof category);
                probed.certificateCategories[object.handle] = category;
            }
            content.certificates.insert_or_assign(object.handle, CertificateEntry(values));
        } else if (object.objectClass == CKO_PUBLIC_KEY && values.size() == kPublicKeyFields) {
            CK_KEY_TYPE keyType = 0;
            PublicKeyObject entry = PublicKeyEntry(values, keyType);
            // Indexes 6 and 7 are the two numbers after the six template fields. The key is built
            // only when both are present.
            if (object.present[6] && object.present[7]) {
                entry.publicKey = PublicKeyFromNumbers(keyType, values[6], values[7]);
            }
            content.publicKeys.insert_or_assign(object.handle, std::move(entry));
        } else if (object.objectClass == CKO_PRIVATE_KEY && values.size() == kPrivateKeyFields) {
            content.privateKeys.insert_or_assign(object.handle, PrivateKeyEntry(values));
        }
    }
    return probed;
}
