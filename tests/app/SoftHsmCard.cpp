/*
 * Prepares a SoftHSM2 token from outside and then reads it through the PKCS#11 layer. The Write
 * methods put each object in a numbered DER file and have pkcs11-tool import it; Open then loads
 * the module, finds the token by its label, logs in and reads the content once. Source, Content
 * and CertificateHandle work on that one reading, so objects have to be written before Open to
 * appear there.
 */
#include "SoftHsmCard.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/DynamicLibrary.h"
#include "support/CertFactory.h"

SoftHsmCard::SoftHsmCard(Access access) : access_(access) {
    if (access_ == Access::ThroughFaultModule) {
        fault_.emplace();
        // The target is set here so that it is in place before Open loads the fault module.
        if (!fault_->control().ForwardTo(SoftHsmToken::kModulePath)) {
            throw std::runtime_error("the fault module cannot load SoftHSM2");
        }
    }
}

// Takes things down in reverse order of use: the content goes while the module is still loaded,
// and logout comes before the session is closed. `module_` is null when Open was not called.
SoftHsmCard::~SoftHsmCard() {
    content_.reset();
    if (module_) {
        module_->Logout();
        module_->CloseSession();
        module_.reset();
    }
}

// One counter serves all object kinds, so names never repeat: a certificate and then a public key
// give object1.cert.der and object2.pub.der.
std::string SoftHsmCard::NextFile(const std::string& extension) {
    return token_.File("object" + std::to_string(++files_) + extension);
}

void SoftHsmCard::WriteCertificate(X509* certificate, const std::string& idHex,
                                   const std::string& label) {
    const std::string file = NextFile(".cert.der");
    TestSupport::WriteDerFile(file, certificate);
    token_.WriteObject(file, "cert", idHex, label);
}

void SoftHsmCard::WritePrivateKey(EVP_PKEY* key, const std::string& idHex,
                                  const std::string& label) {
    const std::string file = NextFile(".key.der");
    TestSupport::WritePrivateKeyDerFile(file, key);
    token_.WriteObject(file, "privkey", idHex, label);
}

void SoftHsmCard::WritePublicKey(EVP_PKEY* key, const std::string& idHex,
                                 const std::string& label) {
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer itself; it is copied into `bytes` and must
    // then be released with OPENSSL_free.
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) throw std::runtime_error("i2d_PUBKEY");
    const std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    const std::string file = NextFile(".pub.der");
    TestSupport::WriteFile(file, bytes);
    token_.WriteObject(file, "pubkey", idHex, label);
}

void SoftHsmCard::DeleteCertificateWithTool(const std::string& idHex) {
    token_.Pkcs11Tool({"--delete-object", "--type", "cert", "--id", idHex});
}

void SoftHsmCard::Open() {
    const std::string path = access_ == Access::Direct ? SoftHsmToken::kModulePath : fault_->path();
    module_ = CreatePKCS11(DynamicLibrary::Load(path));
    if (!module_ || !module_->IsLoaded()) throw std::runtime_error("cannot load " + path);
    bool selected = false;
    for (CK_SLOT_ID slot : module_->GetSlotList(true)) {
        // GetTokenInfo is asked about the slot just selected, so leaving the loop at the match
        // keeps the right slot selected for OpenSession.
        module_->SelectSlot(slot);
        const auto info = module_->GetTokenInfo();
        if (info && info->label == token_.label()) {
            selected = true;
            break;
        }
    }
    // Without this check the last slot tried would stay selected and receive the login.
    if (!selected) throw std::runtime_error("the token is not in any slot");
    if (!module_->OpenSession(true)) throw std::runtime_error("C_OpenSession");
    if (!module_->Login(token_.userPin(), false, nullptr)) throw std::runtime_error("C_Login");
    content_ = module_->ReadTokenContent();
    if (!content_) throw std::runtime_error("cannot read the token content");
}

// Needs Open first: both pointers are null until then.
RenewalSource SoftHsmCard::Source() const {
    return RenewalSource::ForCard(*module_, *content_);
}

CK_OBJECT_HANDLE SoftHsmCard::CertificateHandle(const std::string& label) const {
    for (const auto& [handle, object] : content_->certificates) {
        if (object.label == label) return handle;
    }
    throw std::runtime_error("no certificate object labelled " + label);
}

// The value travels through a file in the token's folder; if that file cannot be opened, the
// result is an empty vector.
std::vector<unsigned char> SoftHsmCard::ReadCertificateValue(const std::string& idHex) const {
    const std::string file = token_.File("read-" + idHex + ".der");
    token_.Pkcs11Tool({"--read-object", "--type", "cert", "--id", idHex, "--output-file", file});
    std::ifstream in(file, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}
