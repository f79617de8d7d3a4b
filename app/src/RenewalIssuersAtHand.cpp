/*
 * Gathers the certificates already at hand into two lists of bare pointers and hands them with the
 * accepted names to RenewalIssuers; ownership stays with the sets and the token content passed in.
 */
#include "app/RenewalIssuersAtHand.h"

#include "pkcs11/TokenContent.h"

RenewalIssuers IssuersAtHand(const IssuerNameSet& acceptedNames,
                             const OwnedCertificateSet& candidates,
                             const OwnedCertificateSet& storeCertificates,
                             const TokenContent* tokenContent,
                             const OwnedCertificateSet& delivered) {
    std::vector<X509*> own(storeCertificates.begin(), storeCertificates.end());
    own.insert(own.end(), candidates.begin(), candidates.end());
    if (tokenContent != nullptr) {
        for (const auto& [handle, object] : tokenContent->certificates) {
            // A token object may carry no certificate, and a null pointer must not enter the list.
            if (object.certificate) own.push_back(object.certificate.get());
        }
    }
    return RenewalIssuers(acceptedNames, std::move(own),
                          std::vector<X509*>(delivered.begin(), delivered.end()));
}
