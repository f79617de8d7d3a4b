#include "app/StorePairing.h"

#include <vector>

std::unique_ptr<RenewalVerifier> MakeStoreVerifier(const IssuerNameSet& issuerNames,
                                                   const StoreReading& reading,
                                                   const OwnedCertificateSet& delivered,
                                                   RenewalVerifier::IssuerFetch fetchIssuers) {
    // The store's certificates besides its candidates: the NSS database's other certificates,
    // the PKCS#12 file's chain, the card's CA objects. The verifier keeps the CA ones.
    const std::vector<X509*> own(reading.issuerCertificates.begin(),
                                 reading.issuerCertificates.end());
    const std::vector<X509*> came(delivered.begin(), delivered.end());
    return std::make_unique<RenewalVerifier>(issuerNames, own, came, std::move(fetchIssuers));
}

RenewalVerifier::IssuerFetch IssuerFetchOf(IssuerDownloads* downloads) {
    if (downloads == nullptr) return {};
    return AsIssuerFetch(*downloads);
}
