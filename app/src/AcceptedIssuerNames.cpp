/*
 * Tells whether a certificate names one of a fixed set of authorities as its issuer, by looking
 * the issuer's common name up as a whole.
 */
#include "app/AcceptedIssuerNames.h"

#include "certs/CommonName.h"

IssuerNameSet AcceptedIssuerNames() {
    return {
        "Ardenta Issuing CA 01", "Ardenta Issuing CA 02", "Ardenta Issuing CA 03",
        "Ardenta Issuing CA 04", "Ardenta Issuing CA 05", "Ardenta Issuing CA 06",
        "Ardenta Issuing CA 07", "Ardenta Issuing CA 08", "Ardenta Issuing CA 09",
        "Ardenta Issuing CA 10", "Ardenta Issuing CA 11",
    };
}

bool IsFromAcceptedIssuer(X509* certificate, const IssuerNameSet& names) {
    // Null is tested first, so a missing certificate gives false without its name being read.
    return certificate != nullptr && names.count(GetIssuerCommonName(certificate)) != 0;
}
