#pragma once

#include "app/AcceptedIssuerNames.h"
#include "app/RenewalOutcome.h"
#include "app/StoreReading.h"
#include "certs/CertificateSet.h"

// Everything one renewal run owns. Members are destroyed in reverse order of declaration,
// so the order below is the release order read from the bottom up: the new-certificate map
// goes first, then what the store's reading holds (in its own order: the token content, the
// login, the session, the module), and the issuer names last; nothing is released while
// something declared after it may still point into it. Slots a run never filled are simply
// empty.
struct RenewalRun {
    RenewalRun() = default;
    RenewalRun(const RenewalRun&) = delete;
    RenewalRun& operator=(const RenewalRun&) = delete;

    IssuerNameSet issuerNames;  // released last
    StoreReading store;         // what the store's seam read and holds
    OwnedCertificateSet newCertificates;
    NewCertificateMap newCertificateMap;  // borrows newCertificates
    RenewalOutcome outcome;               // borrows the store's candidates / token content
};
