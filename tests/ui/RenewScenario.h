#pragma once

// Renewal proposals held in memory for the renew dialog's tests and pictures.

#include <memory>
#include <optional>

#include "ProposalTestKit.h"
#include "app/ProposalModel.h"

// A card with three rows:
//   0  a signing certificate (label "Alice signing", ID "01") with two renewals: the one
//      first in fingerprint order is proposed ("delete and install"), the other can be
//      chosen through "Change";
//   1  a certificate object whose value is not a certificate ("Broken", "02"): nothing;
//   2  a key without certificate ("Alice encryption", "05") with a renewed certificate:
//      "install".
struct CardScenario {
    CardScenario();

    ProposalTest::InMemoryCard card;
    ProposalTest::RenewedSet renewed;
    X509Ptr oldCertificate;
    X509* firstRenewal = nullptr;
    X509* secondRenewal = nullptr;
    X509* keyCertificate = nullptr;
    std::optional<RenewalSource> source;
    std::unique_ptr<ProposalModel> model;
};

// The personal store with one candidate and two renewals of it (the last in fingerprint
// order is proposed).
struct StoreScenario {
    StoreScenario();

    ProposalTest::RenewedSet renewed;
    X509Ptr oldCertificate;
    X509* firstRenewal = nullptr;
    X509* lastRenewal = nullptr;
    CertificateSet candidates;
    std::optional<RenewalSource> source;
    std::unique_ptr<ProposalModel> model;
};
