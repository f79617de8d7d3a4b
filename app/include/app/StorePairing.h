#pragma once

#include <memory>

#include "app/AcceptedIssuerNames.h"
#include "app/ProposalModel.h"
#include "app/StoreReading.h"
#include "certs/CertificateSet.h"
#include "certs/RenewalIssuers.h"

// The pairing that a renewal and a check share: the proposals for one store's reading and
// the renewed certificates, with the renewal rule applied to every row against the issuers
// at hand (the store's own certificates and what came with the renewals). Holds the issuers
// the model borrows; borrows `reading` and `renewed`, which must outlive it.
class StoreProposals {
  public:
    StoreProposals(const IssuerNameSet& issuerNames, const StoreReading& reading,
                   const OwnedCertificateSet& renewedCertificates,
                   const NewCertificateMap& renewed);
    StoreProposals(const StoreProposals&) = delete;
    StoreProposals& operator=(const StoreProposals&) = delete;

    ProposalModel& Model() { return *model_; }
    const ProposalModel& Model() const { return *model_; }

  private:
    RenewalIssuers issuers_;
    std::unique_ptr<ProposalModel> model_;
};
