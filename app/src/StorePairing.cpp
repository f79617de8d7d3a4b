#include "app/StorePairing.h"

#include <vector>

#include "pkcs11/TokenContent.h"

namespace {

// Who may have issued the renewals: the accepted issuing CAs, checked against the issuer
// certificates of the store itself and those that came with the renewals.
RenewalIssuers IssuersAtHand(const IssuerNameSet& issuerNames, const StoreReading& reading,
                             const OwnedCertificateSet& renewedCertificates) {
    std::vector<X509*> own(reading.issuerCertificates.begin(), reading.issuerCertificates.end());
    own.insert(own.end(), reading.candidates.begin(), reading.candidates.end());
    if (reading.source && reading.source->tokenContent != nullptr) {
        for (const auto& [handle, object] : reading.source->tokenContent->certificates) {
            if (object.certificate) own.push_back(object.certificate.get());
        }
    }
    std::vector<X509*> delivered(renewedCertificates.begin(), renewedCertificates.end());
    return RenewalIssuers(issuerNames, std::move(own), std::move(delivered));
}

}  // namespace

StoreProposals::StoreProposals(const IssuerNameSet& issuerNames, const StoreReading& reading,
                               const OwnedCertificateSet& renewedCertificates,
                               const NewCertificateMap& renewed)
    : issuers_(IssuersAtHand(issuerNames, reading, renewedCertificates)),
      model_(std::make_unique<ProposalModel>(*reading.source, renewed, &issuers_)) {}
