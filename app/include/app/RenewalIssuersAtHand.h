#pragma once

#include "app/AcceptedIssuerNames.h"
#include "certs/CertificateSet.h"
#include "certs/RenewalIssuers.h"

struct TokenContent;

// The issuer rule over every certificate at hand, for renewal and check alike: the store's
// candidates, its other certificates and the card's certificates are the user's own; the
// certificates that came with the answer or the ZIP are delivered.
RenewalIssuers IssuersAtHand(const IssuerNameSet& acceptedNames,
                             const OwnedCertificateSet& candidates,
                             const OwnedCertificateSet& storeCertificates,
                             const TokenContent* tokenContent,
                             const OwnedCertificateSet& delivered);
