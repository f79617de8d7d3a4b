#pragma once

#include <memory>

#include "app/AcceptedIssuerNames.h"
#include "app/ProposalModel.h"
#include "app/StoreReading.h"
#include "certs/CertificateSet.h"
#include "certs/IssuerDownloads.h"
#include "certs/RenewalVerifier.h"

// What decides, for one store, whether a renewal is the authority's: the system's trust
// anchors and the CA certificates the store holds, with the CA certificates that came with
// the renewals (`delivered`) and those a renewal names for download (`fetchIssuers`). Every
// run (a renewal of one store or of every store, and the check) makes it here, per store
// (PairPlan).
// Borrows the reading and the delivered certificates, which must outlive it.
std::unique_ptr<RenewalVerifier> MakeStoreVerifier(const IssuerNameSet& issuerNames,
                                                   const StoreReading& reading,
                                                   const OwnedCertificateSet& delivered,
                                                   RenewalVerifier::IssuerFetch fetchIssuers);

// The run's downloader as the verifiers take it; nothing is fetched without one.
RenewalVerifier::IssuerFetch IssuerFetchOf(IssuerDownloads* downloads);
