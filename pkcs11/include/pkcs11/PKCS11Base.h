#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/Cryptoki.h"
#include "pkcs11/SessionInfo.h"
#include "pkcs11/SlotInfo.h"
#include "pkcs11/TokenContent.h"
#include "pkcs11/TokenInfo.h"

// A PIN handed to the module as pointer and length, never zero-terminated. No PIN
// (std::nullopt) is passed as a null pointer with length 0, the form a token with a
// protected authentication path expects.
using PinBytes = std::optional<std::string_view>;

// One attribute of a token object as raw bytes, in the form the token stores it.
struct RawAttribute {
    CK_ATTRIBUTE_TYPE type = 0;
    ByteString value;
};

// What C_CreateObject made of a write: its return value and, when that is CKR_OK, the new
// object's handle.
struct CreatedObject {
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    bool Succeeded() const { return rv == CKR_OK; }
};

// `usage` of the key-pair generators.
enum KeyPairUsage : int {
    kKeyPairUsageEncryption = 1,  // encrypt/decrypt only
    kKeyPairUsageSignature = 2,   // verify/sign only
    kKeyPairUsageAll = 3,         // any other value: every use
};

// One loaded Cryptoki module: one selected slot, at most one open session and one login
// state. The layer never throws and never shows anything: every failure goes to the event
// log and becomes a false, empty or null result. The order of the operations is part of
// the interface.
class PKCS11Base {
  public:
    virtual ~PKCS11Base();

    // Module binding (the function list was obtained; C_Initialize succeeded).
    virtual bool IsLoaded() const = 0;
    // A second object over the same module that never finalizes nor unloads it. It must
    // not be used after this object is destroyed.
    virtual std::unique_ptr<PKCS11Base> Clone() = 0;
    virtual CK_FUNCTION_LIST* GetFunctionList() const = 0;
    virtual void Reinitialize() = 0;
    virtual bool IsInitialized() const = 0;

    // Slots, tokens, sessions and login.
    virtual std::vector<CK_SLOT_ID> GetSlotList(bool tokenPresent) = 0;
    virtual void SelectSlot(CK_SLOT_ID slot) = 0;
    virtual std::unique_ptr<SlotInfo> GetSlotInfo() = 0;
    virtual bool IsTokenPresent() = 0;
    virtual std::unique_ptr<TokenInfo> GetTokenInfo() = 0;
    virtual bool OpenSession(bool readWrite) = 0;
    // OpenSession that tells the module's answer (CKR_OK when the session is open), so that
    // callers can say why a token could not be read.
    virtual CK_RV OpenSessionResult(bool readWrite) = 0;
    virtual bool CloseSession() = 0;
    virtual bool HasSession() const = 0;
    virtual std::unique_ptr<SessionInfo> GetSessionInfo() = 0;
    virtual CK_SESSION_HANDLE GetSessionHandle() const = 0;
    virtual bool LoginAs(PinBytes pin, CK_USER_TYPE userType) = 0;
    // `result` (may be null) receives C_Login's return value when the module was called.
    virtual bool Login(PinBytes pin, bool securityOfficer, CK_RV* result) = 0;
    virtual bool Logout() = 0;
    virtual bool IsLoggedIn() const = 0;

    // Token objects.
    virtual std::unique_ptr<TokenContent> ReadTokenContent() = 0;
    virtual bool InitPIN(PinBytes pin) = 0;
    virtual bool SetPIN(PinBytes oldPin, PinBytes newPin) = 0;
    virtual bool DestroyObject(CK_OBJECT_HANDLE object) = 0;
    // `idHex` is CKA_ID as hex text; `certificate` stays the caller's. The object also
    // carries the certificate's issuer and serial number (NSS finds token certificates by
    // them); a module that refuses those two (CKR_ATTRIBUTE_TYPE_INVALID,
    // CKR_TEMPLATE_INCONSISTENT) gets the certificate once more without them, with a warning
    // event that names the token.
    virtual bool CreateCertificate(std::string_view idHex, std::string_view label,
                                   CK_ULONG category, X509* certificate) = 0;
    // CreateCertificate that also tells the new object's handle, so that the caller can read
    // the object back without searching the token, or the module's reason for refusing it
    // (CKR_ARGUMENTS_BAD for an ID that is not hexadecimal or a certificate that does not
    // encode).
    virtual CreatedObject WriteCertificate(std::string_view idHex, std::string_view label,
                                           CK_ULONG category, X509* certificate) = 0;
    virtual bool CreatePublicKey(std::string_view idHex, std::string_view label, EVP_PKEY* key) = 0;
    virtual bool CreatePrivateKey(std::string_view idHex, std::string_view label,
                                  EVP_PKEY* key) = 0;
    virtual bool CreateData(bool isPrivate, std::string_view label, std::string_view application,
                            const unsigned char* value, CK_ULONG valueLength) = 0;
    // Writes an object with these attributes (for example a certificate written back as it
    // was read); true when C_CreateObject succeeded. A certificate whose value decodes gets
    // the issuer and serial number it lacks, as CreateCertificate sends them.
    virtual bool CreateObjectWithAttributes(const std::vector<RawAttribute>& attributes) = 0;
    // The handles of the objects that match every attribute, byte for byte; nothing,
    // without an event, when the search fails.
    virtual std::optional<std::vector<CK_OBJECT_HANDLE>> FindObjects(
        const std::vector<RawAttribute>& attributes) = 0;

    // Cryptographic services. `outputLength` holds the room in `output` on entry and the
    // length of the result on success.
    virtual bool Decrypt(CK_OBJECT_HANDLE key, const unsigned char* input, CK_ULONG inputLength,
                         unsigned char* output, CK_ULONG* outputLength) = 0;
    virtual bool SignRsa(CK_OBJECT_HANDLE key, PinBytes pin, const unsigned char* input,
                         CK_ULONG inputLength, unsigned char* output, CK_ULONG* outputLength) = 0;
    virtual bool SignEcdsa(CK_OBJECT_HANDLE key, PinBytes pin, const unsigned char* input,
                           CK_ULONG inputLength, unsigned char* output, CK_ULONG* outputLength) = 0;
    virtual std::vector<std::string> GetMechanismList() = 0;
    virtual bool GenerateRsaKeyPair(std::string_view publicLabel, std::string_view publicIdHex,
                                    std::string_view privateLabel, std::string_view privateIdHex,
                                    int usage, CK_ULONG modulusBits,
                                    const unsigned char* publicExponent,
                                    CK_ULONG publicExponentLength) = 0;
    virtual bool GenerateEcKeyPair(std::string_view publicLabel, std::string_view publicIdHex,
                                   std::string_view privateLabel, std::string_view privateIdHex,
                                   int usage, const unsigned char* ecParameters,
                                   CK_ULONG ecParametersLength) = 0;
    virtual std::unique_ptr<ByteString> GetAttributeValue(CK_OBJECT_HANDLE object,
                                                          CK_ATTRIBUTE_TYPE type) = 0;
    // Several variable-length attributes of one object in one read (two C_GetAttributeValue
    // calls); one value per type, in order. Nothing, without an event, when the read fails.
    virtual std::optional<std::vector<ByteString>> GetAttributeValues(
        CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& types) = 0;

    // What identifies the module (C_GetInfo at initialization; empty and zero until then).
    CK_VERSION GetCryptokiVersion() const { return cryptokiVersion_; }
    const std::string& GetManufacturerId() const { return manufacturerId_; }  // 32 characters
    CK_FLAGS GetLibraryFlags() const { return libraryFlags_; }
    const std::string& GetLibraryDescription() const {
        return libraryDescription_;
    }  // 32 characters
    CK_VERSION GetLibraryVersion() const { return libraryVersion_; }

  protected:
    PKCS11Base() = default;
    PKCS11Base(const PKCS11Base&) = delete;
    PKCS11Base& operator=(const PKCS11Base&) = delete;

    void StoreIdentification(const CK_INFO& info);
    void ClearIdentification();

  private:
    CK_VERSION cryptokiVersion_{};
    std::string manufacturerId_;
    CK_FLAGS libraryFlags_ = 0;
    std::string libraryDescription_;
    CK_VERSION libraryVersion_{};
};
