#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/WorkflowServices.h"
#include "certs/CertificateSet.h"
#include "common/Cancellation.h"

// The renewed certificates for the keys of the stores read: the certificates of the ZIP
// archive at `archivePath` when one is given, otherwise the repository's answer to one
// request for every key identifier. The user's message is in `errorText` when they could
// not be read. A wait cancelled on `cancellation` gives nothing and no message. The renewal
// and the check both look up through here. Only the certificates for these keys and the
// authorities' are kept (RenewalFilter); `leftOut`, when given, receives how many others
// were read and left out.
OwnedCertificateSet LookUpRenewals(const KeyIdentifierSet& keyIdentifiers,
                                   const std::optional<std::string>& archivePath,
                                   const WorkflowServices& services, std::string& errorText,
                                   Cancellation& cancellation, std::size_t* leftOut = nullptr);
