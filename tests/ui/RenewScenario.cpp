/*
 * Builds the card and personal store fixtures: each constructor makes the old certificate, adds
 * its renewals to the renewed set, fills the source and builds the model last, from the source and
 * the set's map. Renewal pointers come from that set; the old certificate is held by the scenario
 * itself.
 */
#include "RenewScenario.h"

#include <ctime>
#include <utility>

using namespace ProposalTest;

namespace {

// Two renewals of one key expiring at the same moment, in fingerprint order.
std::pair<X509*, X509*> TwoRenewals(RenewedSet& renewed, EVP_PKEY* key, const char* commonName) {
    // Both expiries come from one clock reading: 730 days ahead for the first certificate made,
    // 730 - 365 = 365 days for the second. The swap looks at fingerprints alone, so either can be
    // returned first.
    const time_t notAfter = time(nullptr) + 730 * 86400;
    X509* a = renewed.Add(MakeCertExpiringAt(key, notAfter, commonName));
    X509* b = renewed.Add(MakeCertExpiringAt(key, notAfter - 86400 * 365, commonName));
    if (Fingerprint(a) > Fingerprint(b)) std::swap(a, b);
    return {a, b};
}

}  // namespace

CardScenario::CardScenario() {
    oldCertificate = MakeCert(EcKey(0), -700, 20, Ku::kDigitalSignature, "Alice Example");
    std::tie(firstRenewal, secondRenewal) = TwoRenewals(renewed, EcKey(0), "Alice Example");
    keyCertificate =
        renewed.Add(MakeCert(EcKey(1), -1, 730, Ku::kKeyEncipherment, "Alice Example"));
    card.AddCertificate(1, oldCertificate.get(), "Alice signing", "01");
    card.AddUndecodableCertificate(2, "Broken", "02");
    card.AddPublicKey(5, EcKey(1), "Alice encryption", "05");
    source = card.Source();
    model = std::make_unique<ProposalModel>(*source, renewed.Map());
}

StoreScenario::StoreScenario() {
    oldCertificate = MakeCert(RsaKey(0), -700, 20, Ku::kDigitalSignature, "Bob Example");
    std::tie(firstRenewal, lastRenewal) = TwoRenewals(renewed, RsaKey(0), "Bob Example");
    candidates.insert(oldCertificate.get());
    source = RenewalSource::ForPersonalStore(candidates);
    model = std::make_unique<ProposalModel>(*source, renewed.Map());
}
