/*
 * Builds a fixed family of CA certificates for tests and issues user certificates beneath them.
 * The constructor fetches the keys and then makes each CA, parents before children. Certificates
 * picks some of them by bit mask, while Issue works without an instance and takes issuer and key
 * from the caller.
 */
#include "support/TestPki.h"

namespace TestSupport {

// Members are initialised in the order of their declaration, not of this list. The keys must
// therefore stay declared before the certificates, and each root before the CAs it signs, or a
// certificate would be made from an unset pointer.
TestPki::TestPki()
    : rootKey(GetTestKey(KeyType::EcP256, 40)),
      issuingKey(GetTestKey(KeyType::EcP256, 41)),
      rekeyedKey(GetTestKey(KeyType::EcP256, 42)),
      otherIssuingKey(GetTestKey(KeyType::EcP256, 43)),
      forgedKey(GetTestKey(KeyType::EcP256, 44)),
      foreignRootKey(GetTestKey(KeyType::EcP256, 45)),
      foreignIssuingKey(GetTestKey(KeyType::EcP256, 46)),
      root(MakeCaCertificate("Ardenta Root CA", rootKey)),
      issuing(MakeCaCertificate(kIssuingName, issuingKey, root.get(), rootKey)),
      rekeyed(MakeCaCertificate(kIssuingName, rekeyedKey, root.get(), rootKey)),
      otherIssuing(MakeCaCertificate(kOtherIssuingName, otherIssuingKey, root.get(), rootKey)),
      forgedRoot(MakeCaCertificate(kIssuingName, forgedKey)),
      forged(MakeCaCertificate(kIssuingName, forgedKey, forgedRoot.get(), forgedKey)),
      foreignRoot(MakeCaCertificate("Nobody Root CA", foreignRootKey)),
      foreignIssuing(MakeCaCertificate("Nobody Issuing CA", foreignIssuingKey, foreignRoot.get(),
                                       foreignRootKey)) {}

// The pointers are borrowed from this object and must not be freed or outlive it. A mask of 5
// (kRoot | kRekeyed) gives the root, then the re-keyed CA; 0 gives an empty list.
std::vector<X509*> TestPki::Certificates(unsigned which) const {
    std::vector<X509*> certificates;
    if (which & kRoot) certificates.push_back(root.get());
    if (which & kIssuing) certificates.push_back(issuing.get());
    if (which & kRekeyed) certificates.push_back(rekeyed.get());
    if (which & kOtherIssuing) certificates.push_back(otherIssuing.get());
    // One bit adds two certificates here, the CA before its root.
    if (which & kForged) {
        certificates.push_back(forged.get());
        certificates.push_back(forgedRoot.get());
    }
    if (which & kForeign) {
        certificates.push_back(foreignIssuing.get());
        certificates.push_back(foreignRoot.get());
    }
    return certificates;
}

// `issuer` gives the name and `signer` the signature, and nothing here checks that they belong
// together. Negative days lie in the past: -10 and -1 make a certificate that expired yesterday.
X509Ptr TestPki::Issue(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* signer,
                       int notBeforeDays, int notAfterDays, std::vector<std::string> caIssuers) {
    CertOptions options;
    options.key = key;
    options.subject = CommonNames({commonName});
    options.issuerCertificate = issuer;
    options.issuerKey = signer;
    options.notBefore = TimeSpec::DaysFromNow(notBeforeDays);
    options.notAfter = TimeSpec::DaysFromNow(notAfterDays);
    options.keyUsage = KeyUsage::kDigitalSignature | KeyUsage::kKeyEncipherment;
    options.extendedKeyUsage = std::vector<std::string>{"clientAuth"};
    options.subjectKeyIdentifier = true;
    options.authorityKeyIdentifier = true;
    options.caIssuersUris = std::move(caIssuers);
    return MakeCertificate(options);
}

}  // namespace TestSupport
