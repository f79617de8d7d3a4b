#pragma once

#include <map>
#include <string>

#include "certs/CertificateSet.h"

// Old fingerprint -> fingerprint of the new certificate that replaced it, ascending.
using RenewedFingerprintMap = std::map<std::string, std::string>;

// What the renewal step hands back when the user confirms.
struct RenewalOutcome {
    // The old certificates an operation was attempted for; borrowed from the candidate set
    // or the token content.
    CertificateSet processedCertificates;
    // One entry per old certificate reported as replaced.
    RenewedFingerprintMap renewedFingerprints;
    // Set when the card was changed (a certificate object deleted or written).
    bool reinsertTokenAdvised = false;
    // The new PFX file written for a PFX source (UTF-8 path); empty otherwise.
    std::string newPfxPath;
};
