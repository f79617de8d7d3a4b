#pragma once

#include <string>

#include "common/StringTable.h"

// Why a certificate for the user's key may not replace the certificate it would renew. The
// front ends word it in the user's language; documents carry its keyword.
enum class RenewalRefusal {
    None,
    // Its issuer is neither the old certificate's issuer nor an accepted issuing CA.
    ForeignIssuer,
    // A key without a certificate: its issuer is not an accepted issuing CA.
    NotAcceptedIssuer,
    // Its signature does not verify with the certificate of the CA it names as issuer.
    BadSignature,
    // It does not chain to a trust anchor here, while the certificate it would replace does:
    // the issuing CA's certificate or its root is missing (the authority's root certificate
    // in the store or in the system's trust anchors would let it through).
    NoTrustedPath,
    // Its path reaches an anchor but fails otherwise (an expired or unsuitable CA
    // certificate on the way, ...).
    InvalidPath,
    // A key without a certificate: nothing here verifies it.
    Unverifiable,
    // Another CA than the old certificate's, and nothing here verifies it.
    OtherIssuerUnverifiable,
};

// A stable keyword for documents ("foreign-issuer", "bad-signature", ...); empty for None.
// Part of the JSON output: never change one, add a new refusal instead.
std::string RenewalRefusalKeyword(RenewalRefusal refusal);

// The reason in `language` ("its issuer is neither ..."); empty for None.
std::string RenewalRefusalText(RenewalRefusal refusal, VtrCommon::Language language);
// The same in the current user-interface language.
std::string RenewalRefusalText(RenewalRefusal refusal);
