/*
 * Translates mechanism numbers into text by searching a fixed table, with the number itself as the
 * fallback, so every type gets some text.
 */
#include "MechanismNames.h"

#include "common/Format.h"

namespace {

struct NamedMechanism {
    CK_MECHANISM_TYPE type;
    const char* name;
};

// The search compares one entry after another, so the order is free; if a type stood here twice,
// the first entry would win.
constexpr NamedMechanism kMechanismNames[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, "RSA_PKCS_KEY_PAIR_GEN"},
    {CKM_RSA_PKCS, "RSA_PKCS"},
    {CKM_RSA_9796, "RSA_9796"},
    {CKM_RSA_X_509, "RSA_X_509"},
    {CKM_MD2_RSA_PKCS, "MD2_RSA_PKCS"},
    {CKM_MD5_RSA_PKCS, "MD5_RSA_PKCS"},
    {CKM_SHA1_RSA_PKCS, "SHA1_RSA_PKCS"},
    {CKM_SHA256_RSA_PKCS, "SHA256_RSA_PKCS"},
    {CKM_SHA384_RSA_PKCS, "SHA384_RSA_PKCS"},
    {CKM_SHA512_RSA_PKCS, "SHA512_RSA_PKCS"},
    {CKM_SHA224_RSA_PKCS, "SHA224_RSA_PKCS"},
    {CKM_DES_KEY_GEN, "DES_KEY_GEN"},
    {CKM_DES_ECB, "DES_ECB"},
    {CKM_DES_CBC, "DES_CBC"},
    {CKM_DES2_KEY_GEN, "DES2_KEY_GEN"},
    {CKM_DES3_KEY_GEN, "DES3_KEY_GEN"},
    {CKM_DES3_ECB, "DES3_ECB"},
    {CKM_DES3_CBC, "DES3_CBC"},
    {CKM_MD2, "MD2"},
    {CKM_MD5, "MD5"},
    {CKM_SHA_1, "SHA_1"},
    {CKM_SHA256, "SHA256"},
    {CKM_SHA224, "SHA224"},
    {CKM_SHA384, "SHA384"},
    {CKM_SHA512, "SHA512"},
    {CKM_EC_KEY_PAIR_GEN, "CKM_EC_KEY_PAIR_GEN"},
    {CKM_ECDSA, "CKM_ECDSA"},
    {CKM_ECDSA_SHA1, "CKM_ECDSA_SHA1"},
    {CKM_AES_KEY_GEN, "AES_KEY_GEN"},
    {CKM_AES_ECB, "AES_ECB"},
    {CKM_AES_CBC, "AES_CBC"},
};

}  // namespace

std::string MechanismName(CK_MECHANISM_TYPE type) {
    for (const NamedMechanism& mechanism : kMechanismNames) {
        if (mechanism.type == type) return mechanism.name;
    }
    // Eight digits is the least, not the most: 0x12 gives "00000012", while a type above 32 bits
    // gives more digits where CK_ULONG is wider.
    return VtrCommon::FormatText("%08lX", type);
}
