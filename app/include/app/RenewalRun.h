#pragma once

#include <optional>
#include <string>

#include "app/AcceptedIssuerNames.h"
#include "app/PfxPassword.h"
#include "app/RenewalOutcome.h"
#include "app/RenewalSource.h"
#include "app/RunOwned.h"
#include "certs/CertificateSet.h"

class PKCS11Base;
struct TokenContent;

// Everything one renewal run owns. Members are destroyed in reverse order of declaration,
// so the order below is the release order read from the bottom up: the new-certificate map
// goes first and the issuer set last, and nothing is released while something declared after
// it may still point into it. Slots a run never filled are simply empty.
struct RenewalRun {
    RenewalRun() = default;
    RenewalRun(const RenewalRun&) = delete;
    RenewalRun& operator=(const RenewalRun&) = delete;

    IssuerNameSet issuerNames;            // released last
    RunOwned<PKCS11Base> pkcs11Module;    // the loaded module
    RunResource session;                  // closes the session if still open
    RunResource login;                    // logs the user out if still logged in
    RunOwned<TokenContent> tokenContent;  // the card's objects read after login
    PfxPassword pfxPassword;
    OwnedCertificateSet candidates;
    // The store's other certificates (its CA certificates): the issuers at hand.
    OwnedCertificateSet issuerCertificates;
    KeyIdentifierSet keyIdentifiers;
    std::optional<RenewalSource> source;  // borrows the members above
    std::string queryBody;
    OwnedCertificateSet newCertificates;
    NewCertificateMap newCertificateMap;  // borrows newCertificates
    RenewalOutcome outcome;               // borrows candidates / token content; released first
};
