#pragma once

#include <memory>

#include "pkcs11/PKCS11Base.h"
#include "pkcs11/Pkcs11Module.h"
#include "platform/DynamicLibrary.h"

// PKCS11Base over a module's Cryptoki function list (C_GetFunctionList): one slot, one
// session and one login of its own over the library, which it shares with every other
// object over the same library in the process (Pkcs11Module). The last object over a
// library finalizes (when the program initialized it) and unloads it. It neither logs out
// nor closes the session; callers do that first (TokenSession does both).
class PKCS11V220 final : public PKCS11Base {
  public:
    // Binds to `module` (may be null) and initializes it. Never fails: an object that
    // could not bind reports IsLoaded() false.
    explicit PKCS11V220(std::unique_ptr<DynamicLibrary> module);
    ~PKCS11V220() override;

    bool IsLoaded() const override;
    std::unique_ptr<PKCS11Base> Clone() override;
    CK_FUNCTION_LIST* GetFunctionList() const override;
    void Reinitialize() override;
    bool IsInitialized() const override;

    std::vector<CK_SLOT_ID> GetSlotList(bool tokenPresent) override;
    void SelectSlot(CK_SLOT_ID slot) override;
    std::unique_ptr<SlotInfo> GetSlotInfo() override;
    bool IsTokenPresent() override;
    std::unique_ptr<TokenInfo> GetTokenInfo() override;
    bool OpenSession(bool readWrite) override;
    CK_RV OpenSessionResult(bool readWrite) override;
    bool CloseSession() override;
    bool HasSession() const override;
    std::unique_ptr<SessionInfo> GetSessionInfo() override;
    CK_SESSION_HANDLE GetSessionHandle() const override;
    bool LoginAs(PinBytes pin, CK_USER_TYPE userType) override;
    bool Login(PinBytes pin, bool securityOfficer, CK_RV* result) override;
    bool Logout() override;
    bool IsLoggedIn() const override;

    std::unique_ptr<TokenContent> ReadTokenContent() override;
    bool InitPIN(PinBytes pin) override;
    bool SetPIN(PinBytes oldPin, PinBytes newPin) override;
    bool DestroyObject(CK_OBJECT_HANDLE object) override;
    bool CreateCertificate(std::string_view idHex, std::string_view label, CK_ULONG category,
                           X509* certificate) override;
    CreatedObject WriteCertificate(std::string_view idHex, std::string_view label,
                                   CK_ULONG category, X509* certificate) override;
    bool CreatePublicKey(std::string_view idHex, std::string_view label, EVP_PKEY* key) override;
    bool CreatePrivateKey(std::string_view idHex, std::string_view label, EVP_PKEY* key) override;
    bool CreateData(bool isPrivate, std::string_view label, std::string_view application,
                    const unsigned char* value, CK_ULONG valueLength) override;
    bool CreateObjectWithAttributes(const std::vector<RawAttribute>& attributes) override;
    std::optional<std::vector<CK_OBJECT_HANDLE>> FindObjects(
        const std::vector<RawAttribute>& attributes) override;

    bool Decrypt(CK_OBJECT_HANDLE key, const unsigned char* input, CK_ULONG inputLength,
                 unsigned char* output, CK_ULONG* outputLength) override;
    bool SignRsa(CK_OBJECT_HANDLE key, PinBytes pin, const unsigned char* input,
                 CK_ULONG inputLength, unsigned char* output, CK_ULONG* outputLength) override;
    bool SignEcdsa(CK_OBJECT_HANDLE key, PinBytes pin, const unsigned char* input,
                   CK_ULONG inputLength, unsigned char* output, CK_ULONG* outputLength) override;
    std::vector<std::string> GetMechanismList() override;
    bool GenerateRsaKeyPair(std::string_view publicLabel, std::string_view publicIdHex,
                            std::string_view privateLabel, std::string_view privateIdHex, int usage,
                            CK_ULONG modulusBits, const unsigned char* publicExponent,
                            CK_ULONG publicExponentLength) override;
    bool GenerateEcKeyPair(std::string_view publicLabel, std::string_view publicIdHex,
                           std::string_view privateLabel, std::string_view privateIdHex, int usage,
                           const unsigned char* ecParameters, CK_ULONG ecParametersLength) override;
    std::unique_ptr<ByteString> GetAttributeValue(CK_OBJECT_HANDLE object,
                                                  CK_ATTRIBUTE_TYPE type) override;
    std::optional<std::vector<ByteString>> GetAttributeValues(
        CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& types) override;

  private:
    struct CloneTag {};
    PKCS11V220(CloneTag, std::shared_ptr<Pkcs11Module> module);

    // True when the function list is there; otherwise writes "NO FUNCTIONLIST POINTER".
    bool CheckFunctionList() const;
    // C_CreateObject for a certificate template; a module that refuses its issuer and
    // serial number gets it once more without them, with a warning.
    CreatedObject CreateCertificateObject(const std::vector<RawAttribute>& attributes);
    CreatedObject CreateObjectRv(const std::vector<RawAttribute>& attributes,
                                 bool withoutIssuerAndSerialNumber);
    // Initializes the shared library when it is not yet, and takes its identification.
    void Initialize();
    bool Sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, PinBytes pin,
              const unsigned char* input, CK_ULONG inputLength, unsigned char* output,
              CK_ULONG* outputLength);
    bool GenerateKeyPair(CK_MECHANISM_TYPE mechanism, std::string_view publicLabel,
                         std::string_view publicIdHex, std::string_view privateLabel,
                         std::string_view privateIdHex, int usage, CK_ULONG modulusBits,
                         const unsigned char* publicExponent, CK_ULONG publicExponentLength,
                         const unsigned char* ecParameters, CK_ULONG ecParametersLength);
    // C_CreateObject with its event; the new handle is not kept.
    bool CreateObject(CK_ATTRIBUTE* attributes, CK_ULONG count);

    // A library that could not be bound stays here (and loaded); a bound one is shared.
    std::unique_ptr<DynamicLibrary> unbound_;
    std::shared_ptr<Pkcs11Module> module_;   // null when binding failed
    CK_FUNCTION_LIST* functions_ = nullptr;  // the module's, never freed here
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    bool loggedIn_ = false;
    bool borrowed_ = false;
};

// Builds the object over an already loaded module (null when loading failed). Null only
// when memory runs out.
std::unique_ptr<PKCS11V220> CreatePKCS11(std::unique_ptr<DynamicLibrary> module);
