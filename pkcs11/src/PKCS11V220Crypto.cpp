// Mechanisms, signing, decryption and key-pair generation.
#include "AttributeTemplate.h"
#include "MechanismNames.h"
#include "PinArgument.h"
#include "certs/Hex.h"
#include "common/Format.h"
#include "pkcs11/PKCS11V220.h"
#include "pkcs11/Pkcs11Log.h"

// Asks the module twice, for the count and then for the types, and makes one line for each type:
// the name with its key sizes, such as "NAME (1024 - 4096)". An empty result can mean a failure as
// well as a slot without mechanisms.
std::vector<std::string> PKCS11V220::GetMechanismList() {
    if (!CheckFunctionList()) return {};
    CK_ULONG count = 0;
    CK_RV rv = functions_->C_GetMechanismList(slot_, nullptr, &count);
    if (rv != CKR_OK) {
        LogPkcs11Error("GetMechanismList ERROR! Error code: %08lx", rv);
        return {};
    }
    if (count == 0) return {};
    std::vector<CK_MECHANISM_TYPE> types;
    try {
        types.resize(count);
    } catch (const std::exception&) {  // a count too large to allocate
        return {};
    }
    rv = functions_->C_GetMechanismList(slot_, types.data(), &count);
    if (rv != CKR_OK) {
        LogPkcs11Error("GetMechanismList ERROR! Error code: %08lx", rv);
        return {};
    }
    // The second call may return fewer types than the first announced. With room for 10 and 8
    // written, the last two entries would still be zero, and zero is a real mechanism type
    // (CKM_RSA_PKCS_KEY_PAIR_GEN), so they would be listed as if the token had it.
    if (count < types.size()) types.resize(count);

    std::vector<std::string> lines;
    lines.reserve(types.size());
    for (const CK_MECHANISM_TYPE type : types) {
        const std::string name = MechanismName(type);
        CK_MECHANISM_INFO info{};
        if (functions_->C_GetMechanismInfo(slot_, type, &info) == CKR_OK) {
            lines.push_back(VtrCommon::FormatText("%s (%lu - %lu)", name.c_str(), info.ulMinKeySize,
                                                  info.ulMaxKeySize));
        } else {
            // A mechanism whose details cannot be read stays in the list, without key sizes.
            lines.push_back(name);
        }
    }
    return lines;
}

// Decrypts with RSA and PKCS #1 v1.5 padding. On entry *outputLength is the size of the output
// buffer, on success the number of bytes written; on failure it is left as it was.
bool PKCS11V220::Decrypt(CK_OBJECT_HANDLE key, const unsigned char* input, CK_ULONG inputLength,
                         unsigned char* output, CK_ULONG* outputLength) {
    if (!CheckFunctionList()) return false;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    // C_DecryptInit starts an operation on the session, and the two C_Decrypt calls below work on
    // that operation, so the order is fixed.
    CK_RV rv = functions_->C_DecryptInit(session_, &mechanism, key);
    if (rv != CKR_OK) {
        LogPkcs11Error("DecryptInit ERROR! Error code: %08lx; session handle: %08lx", rv, session_);
        return false;
    }
    // Cryptoki declares the input pointer without const; the cast only fits that signature.
    auto* data = const_cast<unsigned char*>(input);
    // The length query learns what the module needs; the real call is given the caller's
    // room, so that a module asking for more can never write past the buffer.
    const CK_ULONG room = outputLength != nullptr ? *outputLength : 0;
    CK_ULONG needed = 0;
    // With a null output this is a length query, which by the standard does not end the operation,
    // so the next call can still finish it.
    rv = functions_->C_Decrypt(session_, data, inputLength, nullptr, &needed);
    if (rv == CKR_OK) {
        CK_ULONG length = room;
        // With a 256-byte buffer and a 32-byte plaintext, length goes in as 256 and comes back as
        // 32, and the caller gets 32.
        rv = functions_->C_Decrypt(session_, data, inputLength, output, &length);
        if (rv == CKR_OK && outputLength != nullptr) *outputLength = length;
    }
    if (rv != CKR_OK) {
        LogPkcs11Error("Decrypt ERROR! Error code: %08lx; session handle: %08lx", rv, session_);
        return false;
    }
    return true;
}

// Reads whether the key wants its PIN for each use, starts the signature, logs in again if needed,
// then signs. The lengths work as in Decrypt: buffer size in, bytes written out.
bool PKCS11V220::Sign(CK_MECHANISM_TYPE mechanismType, CK_OBJECT_HANDLE key, PinBytes pin,
                      const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
                      CK_ULONG* outputLength) {
    if (!CheckFunctionList()) return false;
    CK_BBOOL alwaysAuthenticate = CK_FALSE;
    CK_ATTRIBUTE attribute{CKA_ALWAYS_AUTHENTICATE, &alwaysAuthenticate, sizeof alwaysAuthenticate};
    // This is read before C_SignInit, so a failure here leaves no signature operation begun on the
    // session.
    CK_RV rv = functions_->C_GetAttributeValue(session_, key, &attribute, 1);
    if (rv != CKR_OK) {
        LogPkcs11Error("GetAttributeValue ERROR! Error code: %08lx", rv);
        return false;
    }
    CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    rv = functions_->C_SignInit(session_, &mechanism, key);
    if (rv != CKR_OK) {
        LogPkcs11Error("SignInit ERROR! Error code: %08lx; session handle: %08lx", rv, session_);
        return false;
    }
    // The context-specific login belongs to the operation just started, so it has to stand between
    // C_SignInit and C_Sign. Without a PIN no login is tried, and the answer is left to C_Sign.
    if (alwaysAuthenticate == CK_TRUE && pin) {
        const PinArgument pinArgument(pin);
        rv = functions_->C_Login(session_, CKU_CONTEXT_SPECIFIC, pinArgument.bytes,
                                 pinArgument.length);
        if (rv != CKR_OK) {
            LogPkcs11Error("Login ERROR! Error code: %08lx", rv);
            return false;
        }
    }
    auto* data = const_cast<unsigned char*>(input);
    // As in Decrypt: the real call gets the caller's room, not the queried length.
    const CK_ULONG room = outputLength != nullptr ? *outputLength : 0;
    CK_ULONG needed = 0;
    rv = functions_->C_Sign(session_, data, inputLength, nullptr, &needed);
    if (rv == CKR_OK) {
        CK_ULONG length = room;
        rv = functions_->C_Sign(session_, data, inputLength, output, &length);
        if (rv == CKR_OK && outputLength != nullptr) *outputLength = length;
    }
    if (rv != CKR_OK) {
        LogPkcs11Error("Sign ERROR! Error code: %08lx; session handle: %08lx", rv, session_);
        return false;
    }
    return true;
}

bool PKCS11V220::SignRsa(CK_OBJECT_HANDLE key, PinBytes pin, const unsigned char* input,
                         CK_ULONG inputLength, unsigned char* output, CK_ULONG* outputLength) {
    // CKM_RSA_PKCS pads but does not hash: the input has to be the finished DigestInfo. For
    // SHA-256 that is a 19-byte prefix and the 32-byte hash, 51 bytes in all.
    return Sign(CKM_RSA_PKCS, key, pin, input, inputLength, output, outputLength);
}

bool PKCS11V220::SignEcdsa(CK_OBJECT_HANDLE key, PinBytes pin, const unsigned char* input,
                           CK_ULONG inputLength, unsigned char* output, CK_ULONG* outputLength) {
    // CKM_ECDSA takes the hash itself and returns r and s side by side, not as DER: 64 bytes for a
    // P-256 key.
    return Sign(CKM_ECDSA, key, pin, input, inputLength, output, outputLength);
}

namespace {

// Each flag sets one permission on both halves of the pair, for instance encrypting on the public
// key and decrypting on the private one.
struct UsageFlags {
    bool encryptDecrypt;
    bool verifySign;
    bool wrapUnwrap;
};

UsageFlags FlagsForUsage(int usage) {
    switch (usage) {
        case kKeyPairUsageEncryption:
            return {true, false, false};
        case kKeyPairUsageSignature:
            return {false, true, false};
        // Any usage other than the two above allows everything.
        default:
            return {true, true, true};
    }
}

}  // namespace

// Builds one template for each half of the pair and has the token generate both keys in a single
// call. Both ids are decoded first, so a malformed one returns false before the module is called.
bool PKCS11V220::GenerateKeyPair(CK_MECHANISM_TYPE mechanismType, std::string_view publicLabel,
                                 std::string_view publicIdHex, std::string_view privateLabel,
                                 std::string_view privateIdHex, int usage, CK_ULONG modulusBits,
                                 const unsigned char* publicExponent, CK_ULONG publicExponentLength,
                                 const unsigned char* ecParameters, CK_ULONG ecParametersLength) {
    if (!CheckFunctionList()) return false;
    ByteString publicId, privateId;
    if (!HexToBytes(publicIdHex, publicId) || !HexToBytes(privateIdHex, privateId)) return false;
    const UsageFlags flags = FlagsForUsage(usage);

    AttributeTemplate publicTemplate;
    publicTemplate.AddBool(CKA_TOKEN, true);
    publicTemplate.AddBool(CKA_PRIVATE, false);
    // The mechanism alone decides which parameters are sent; any type other than the RSA one is
    // treated as elliptic curve.
    if (mechanismType == CKM_RSA_PKCS_KEY_PAIR_GEN) {
        publicTemplate.AddUlong(CKA_MODULUS_BITS, modulusBits);
        publicTemplate.AddBytes(CKA_PUBLIC_EXPONENT, publicExponent,
                                publicExponent != nullptr ? publicExponentLength : 0);
    } else {
        publicTemplate.AddBytes(CKA_EC_PARAMS, ecParameters,
                                ecParameters != nullptr ? ecParametersLength : 0);
    }
    publicTemplate.AddText(CKA_LABEL, publicLabel);
    publicTemplate.AddBytes(CKA_ID, publicId);
    publicTemplate.AddBool(CKA_ENCRYPT, flags.encryptDecrypt);
    publicTemplate.AddBool(CKA_VERIFY, flags.verifySign);
    publicTemplate.AddBool(CKA_WRAP, flags.wrapUnwrap);

    AttributeTemplate privateTemplate;
    privateTemplate.AddBool(CKA_TOKEN, true);
    // Private means the key is visible only after login, sensitive that its value cannot be read
    // out in plain form.
    privateTemplate.AddBool(CKA_PRIVATE, true);
    privateTemplate.AddBool(CKA_SENSITIVE, true);
    privateTemplate.AddText(CKA_LABEL, privateLabel);
    privateTemplate.AddBytes(CKA_ID, privateId);
    privateTemplate.AddBool(CKA_DECRYPT, flags.encryptDecrypt);
    privateTemplate.AddBool(CKA_SIGN, flags.verifySign);
    privateTemplate.AddBool(CKA_UNWRAP, flags.wrapUnwrap);

    CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    // The call needs somewhere to put the handles, but they are not passed on; a caller that wants
    // the new keys has to search for them.
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    const CK_RV rv = functions_->C_GenerateKeyPair(session_, &mechanism, publicTemplate.data(),
                                                   publicTemplate.size(), privateTemplate.data(),
                                                   privateTemplate.size(), &publicKey, &privateKey);
    if (rv != CKR_OK) {
        LogPkcs11Error("GenerateKeyPair ERROR! Error code: %08lx; session handle: %08lx", rv,
                       session_);
        return false;
    }
    return true;
}

bool PKCS11V220::GenerateRsaKeyPair(std::string_view publicLabel, std::string_view publicIdHex,
                                    std::string_view privateLabel, std::string_view privateIdHex,
                                    int usage, CK_ULONG modulusBits,
                                    const unsigned char* publicExponent,
                                    CK_ULONG publicExponentLength) {
    return GenerateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicLabel, publicIdHex, privateLabel,
                           privateIdHex, usage, modulusBits, publicExponent, publicExponentLength,
                           nullptr, 0);
}

bool PKCS11V220::GenerateEcKeyPair(std::string_view publicLabel, std::string_view publicIdHex,
                                   std::string_view privateLabel, std::string_view privateIdHex,
                                   int usage, const unsigned char* ecParameters,
                                   CK_ULONG ecParametersLength) {
    // The zero modulus size and the null exponent are placeholders that the EC branch does not
    // read.
    return GenerateKeyPair(CKM_EC_KEY_PAIR_GEN, publicLabel, publicIdHex, privateLabel,
                           privateIdHex, usage, 0, nullptr, 0, ecParameters, ecParametersLength);
}
