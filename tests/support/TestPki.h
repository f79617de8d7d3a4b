#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "support/CertFactory.h"

namespace TestSupport {

// Which of a TestPki's CA certificates a store, the system's anchors or a delivery hold.
enum PkiHolder : unsigned {
    kNone = 0,
    kRoot = 1,
    kIssuing = 2,
    kRekeyed = 4,
    kOtherIssuing = 8,
    kForged = 16,   // the forged CA with its root
    kForeign = 32,  // the foreign issuing CA with its root
};

// A certification authority shaped as real ones are: a root, its issuing CA, the same
// issuing CA re-keyed (a new certificate and key under the same name and root), a second
// accepted issuing CA under the same root; beside it a forger's CA that copies the issuing
// CA's name with a key of its own, and a foreign authority (its own root and issuing CA).
// Keys come from GetTestKey, so two instances hold the same keys (not the same
// certificates).
struct TestPki {
    static constexpr const char* kIssuingName = "Ardenta Issuing CA 03";
    static constexpr const char* kOtherIssuingName = "Ardenta Issuing CA 07";

    TestPki();

    EVP_PKEY* rootKey;
    EVP_PKEY* issuingKey;
    EVP_PKEY* rekeyedKey;
    EVP_PKEY* otherIssuingKey;
    EVP_PKEY* forgedKey;
    EVP_PKEY* foreignRootKey;
    EVP_PKEY* foreignIssuingKey;

    X509Ptr root;
    X509Ptr issuing;
    X509Ptr rekeyed;
    X509Ptr otherIssuing;
    X509Ptr forgedRoot;  // self-signed, with the issuing CA's name
    X509Ptr forged;      // the issuing CA's name, signed by the forged root
    X509Ptr foreignRoot;
    X509Ptr foreignIssuing;

    // The CA certificates `which` (PkiHolder bits) names, in the order of the bits.
    std::vector<X509*> Certificates(unsigned which) const;

    // A user certificate for `key` by `issuer` (signed with `signer`), valid from
    // `notBeforeDays` to `notAfterDays` from now, with the usual key identifiers, naming
    // `caIssuers` as the addresses of its issuer's certificate.
    static X509Ptr Issue(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                         EVP_PKEY* signer, int notBeforeDays, int notAfterDays,
                         std::vector<std::string> caIssuers = {});
};

}  // namespace TestSupport
