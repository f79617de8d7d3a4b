#pragma once

#include <openssl/x509.h>

#include <set>
#include <string>

// Issuer common names (UTF-8), compared by exact byte equality.
using IssuerNameSet = std::set<std::string>;

// The issuing CAs whose certificates are renewal candidates in the personal store and in a
// PFX file; built afresh for every run.
IssuerNameSet AcceptedIssuerNames();

// The issuer filter of the personal store and the PKCS#12 file: whether one of `names`
// issued `certificate` (by the issuer's common name).
bool IsFromAcceptedIssuer(X509* certificate, const IssuerNameSet& names);
