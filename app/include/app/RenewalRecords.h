#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "app/ProposalModel.h"
#include "app/StoreKinds.h"
#include "app/StructuredOutput.h"

// A certificate as the documents show it; nothing for a null certificate.
std::optional<CertificateRecord> DescribeCertificateRecord(X509* certificate);

// The operation a row proposes, as a keyword that does not depend on the language:
// "delete-and-install", "delete", "install" or "none".
std::string OperationKeyword(RowOperation operation);

// The proposals as records, one per row in the model's order, without results.
std::vector<RenewalRowRecord> ProposalRecords(const ProposalModel& model);

// "personal", "pfx" or "card".
std::string StoreKeyword(StoreKindId choice);
