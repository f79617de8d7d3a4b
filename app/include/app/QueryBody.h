#pragma once

#include <string>

#include "certs/CertificateSet.h"

// The repository's form body: "revocationStatus=VALID" followed by
// "&subjectKeyIdentifier[]=<id>" for every key identifier in ascending order.
std::string BuildQueryBody(const KeyIdentifierSet& keyIdentifiers);
