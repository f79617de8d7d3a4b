#pragma once

#include <set>
#include <string>

// Issuer common names (UTF-8), compared by exact byte equality.
using IssuerNameSet = std::set<std::string>;

// The issuing CAs whose certificates are renewal candidates in the personal store and in a
// PFX file; built afresh for every run.
IssuerNameSet AcceptedIssuerNames();
