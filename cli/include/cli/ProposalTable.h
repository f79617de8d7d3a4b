#pragma once

#include <string>

#include "app/ProposalModel.h"

// The proposals as text: one block per row with its check mark ("[x]" ticked, "[ ]" not),
// the old certificate and its fingerprint, the new certificate and its validity, the
// operation, and on the card the object's label and identifier. The labels are the list's
// column headings in the user-interface language.
std::string FormatProposalTable(const ProposalModel& model);
