/*
 * Builds the certificates, keys and in-memory card content that the tests feed to the renewal
 * model. Both certificate makers go through one helper that fills a CertOptions, and pool keys are
 * picked by type and index. A card is filled through its Add methods, which write into the public
 * content, and the source taken from it points back at that content, so the card has to outlive
 * the source.
 */
#include "ProposalTestKit.h"

#include <openssl/core_names.h>

#include <stdexcept>

#include "certs/Fingerprint.h"
#include "common/StringTable.h"

namespace ProposalTest {

using namespace TestSupport;

namespace {

// The start is a day offset while the end is a TimeSpec, so one helper serves both a relative
// expiry and an exact time.
X509Ptr Make(EVP_PKEY* key, int notBeforeDays, TimeSpec notAfter, std::optional<unsigned> keyUsage,
             const std::string& commonName) {
    CertOptions options;
    options.key = key;
    options.subject = CommonNames({commonName});
    options.notBefore = TimeSpec::DaysFromNow(notBeforeDays);
    options.notAfter = notAfter;
    options.keyUsage = keyUsage;
    return MakeCertificate(options);
}

}  // namespace

X509Ptr MakeCert(EVP_PKEY* key, int notBeforeDays, int notAfterDays,
                 std::optional<unsigned> keyUsage, const std::string& commonName) {
    return Make(key, notBeforeDays, TimeSpec::DaysFromNow(notAfterDays), keyUsage, commonName);
}

X509Ptr MakeCertExpiringAt(EVP_PKEY* key, time_t notAfter, const std::string& commonName) {
    return Make(key, -1, TimeSpec::At(notAfter), Ku::kDigitalSignature, commonName);
}

EVP_PKEY* EcKey(size_t index) {
    return GetTestKey(KeyType::EcP256, index);
}

EVP_PKEY* RsaKey(size_t index) {
    return GetTestKey(KeyType::Rsa2048, index);
}

EvpPkeyPtr CompressedCopy(EVP_PKEY* ecKey) {
    return CompressedPointCopy(ecKey);
}

std::string Fingerprint(X509* certificate) {
    return GetCertificateFingerprint(certificate);
}

InMemoryCard::InMemoryCard() : module_(CreatePKCS11(nullptr)) {}

void InMemoryCard::AddCertificate(CK_OBJECT_HANDLE handle, X509* certificate, std::string label,
                                  std::string id) {
    CertificateObject object;
    object.label = std::move(label);
    object.id = std::move(id);
    object.value = ToDer(certificate);
    // Decoding the stored DER gives the object a certificate of its own that matches its value,
    // and leaves the caller's certificate untouched.
    object.certificate = FromDer(*object.value);
    // X509_get_pubkey returns a new reference, which the smart pointer takes over and releases.
    object.publicKey.reset(X509_get_pubkey(object.certificate.get()));
    content.certificates[handle] = std::move(object);
}

void InMemoryCard::AddUndecodableCertificate(CK_OBJECT_HANDLE handle, std::string label,
                                             std::string id) {
    CertificateObject object;
    object.label = std::move(label);
    object.id = std::move(id);
    object.value = ByteString{0x30, 0x03, 0x02, 0x01, 0x00};
    // Only label, id and value were set; certificate and publicKey keep their defaults.
    content.certificates[handle] = std::move(object);
}

void InMemoryCard::AddPublicKey(CK_OBJECT_HANDLE handle, EVP_PKEY* key, std::string label,
                                std::string id) {
    PublicKeyObject object;
    object.label = std::move(label);
    object.id = std::move(id);
    object.publicKey = ShareKey(key);
    content.publicKeys[handle] = std::move(object);
}

RenewalSource InMemoryCard::Source() {
    return RenewalSource::ForCard(*module_, content);
}

X509* RenewedSet::Add(X509Ptr certificate) {
    X509* added = owned_.Insert(std::move(certificate));
    // The parameter has been moved from, so the fingerprint is taken through the pointer that
    // Insert returned. The map holds that bare pointer and relies on the owning set beside it.
    map_[GetCertificateFingerprint(added)] = added;
    return added;
}

void UseEnglish() {
    VtrCommon::SetLanguage(VtrCommon::Language::English);
}

}  // namespace ProposalTest
