#pragma once

// Certificates, card content held in memory and English texts for the proposal tests.

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/RenewalSource.h"
#include "certs/CertificateSet.h"
#include "certs/OpenSslPtr.h"
#include "pkcs11/PKCS11V220.h"
#include "pkcs11/TokenContent.h"
#include "support/CertFactory.h"

namespace ProposalTest {

// Key usage bits.
namespace Ku = TestSupport::KeyUsage;

// A certificate for `key` valid from `notBeforeDays` to `notAfterDays` (days from now).
X509Ptr MakeCert(EVP_PKEY* key, int notBeforeDays, int notAfterDays,
                 std::optional<unsigned> keyUsage = Ku::kDigitalSignature,
                 const std::string& commonName = "Test User");
// A certificate valid since yesterday that expires at `notAfter`.
X509Ptr MakeCertExpiringAt(EVP_PKEY* key, time_t notAfter, const std::string& commonName);

// Keys from the shared pool.
EVP_PKEY* EcKey(size_t index);
EVP_PKEY* RsaKey(size_t index);
// The same key with its point encoded compressed (certificates made with it carry the
// compressed form).
EvpPkeyPtr CompressedCopy(EVP_PKEY* ecKey);

std::string Fingerprint(X509* certificate);

// A card without a module behind it: the content is filled by the test, and the module
// is an object that is bound to nothing (the model never calls it).
class InMemoryCard {
  public:
    InMemoryCard();

    // Adds a certificate object (a copy of `certificate`) at `handle`.
    void AddCertificate(CK_OBJECT_HANDLE handle, X509* certificate, std::string label,
                        std::string id);
    // A certificate object whose value is not a certificate.
    void AddUndecodableCertificate(CK_OBJECT_HANDLE handle, std::string label, std::string id);
    void AddPublicKey(CK_OBJECT_HANDLE handle, EVP_PKEY* key, std::string label, std::string id);

    TokenContent content;
    RenewalSource Source();

  private:
    std::unique_ptr<PKCS11V220> module_;
};

// The renewed certificates: owns them and gives the fingerprint map.
class RenewedSet {
  public:
    X509* Add(X509Ptr certificate);
    const NewCertificateMap& Map() const { return map_; }

  private:
    OwnedCertificateSet owned_;
    NewCertificateMap map_;
};

// Forces English texts for the whole test program.
void UseEnglish();

}  // namespace ProposalTest
