#pragma once

// A SoftHSM2 token used as the card: objects are written with pkcs11-tool, then the token
// layer opens it (directly or through the fault-injecting module, which forwards to
// SoftHSM2 and fails the calls a test names), logs in and reads the content.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/RenewalSource.h"
#include "fault/FaultModuleHandle.h"
#include "pkcs11/PKCS11V220.h"
#include "pkcs11/TokenContent.h"
#include "token/SoftHsmToken.h"

class SoftHsmCard {
  public:
    enum class Access { Direct, ThroughFaultModule };

    explicit SoftHsmCard(Access access = Access::Direct);
    ~SoftHsmCard();
    SoftHsmCard(const SoftHsmCard&) = delete;
    SoftHsmCard& operator=(const SoftHsmCard&) = delete;

    // Before Open: objects written with pkcs11-tool. An empty id writes none.
    void WriteCertificate(X509* certificate, const std::string& idHex, const std::string& label);
    void WritePublicKey(EVP_PKEY* key, const std::string& idHex, const std::string& label);
    void WritePrivateKey(EVP_PKEY* key, const std::string& idHex, const std::string& label);
    // Deletes the certificate object with this ID in a pkcs11-tool process (also after Open,
    // as another program would).
    void DeleteCertificateWithTool(const std::string& idHex);

    // Loads the module, selects the token, opens a read/write session, logs in and reads
    // the content. Throws when any of it fails.
    void Open();
    RenewalSource Source() const;
    PKCS11Base& Module() const { return *module_; }
    const TokenContent& Content() const { return *content_; }
    // The fault module's controls; only with Access::ThroughFaultModule.
    fault::Control& Faults() const { return fault_->control(); }

    // What a fresh pkcs11-tool process sees on the token.
    std::string ListObjects() const { return token_.ListObjects(); }
    // The DER value of the certificate object with this ID, read by pkcs11-tool.
    std::vector<unsigned char> ReadCertificateValue(const std::string& idHex) const;
    // The content as the open session reads it now.
    std::unique_ptr<TokenContent> ReadAgain() const { return module_->ReadTokenContent(); }

    // The handle of the certificate object with this label in the content read by Open.
    CK_OBJECT_HANDLE CertificateHandle(const std::string& label) const;

  private:
    std::string NextFile(const std::string& extension);

    SoftHsmToken token_;  // outlives the module: its configuration and token files
    Access access_;
    std::optional<FaultModuleHandle> fault_;
    std::unique_ptr<PKCS11V220> module_;
    std::unique_ptr<TokenContent> content_;
    int files_ = 0;
};
