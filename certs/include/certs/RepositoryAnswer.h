#pragma once

#include <string>
#include <string_view>

#include "certs/CertificateSet.h"
#include "certs/RenewalFilter.h"

// Reads the repository's JSON answer: {"certificates": [{"PEM": "<certificate>"}, ...]}.
// Each element is taken on its own: a bad element is reported and skipped, the others are
// still read. Failures go to the event log; those that make the answer bad set `errorText`
// to the user's message for a bad server response. With a filter, each certificate is
// kept or left out as it is decoded.
OwnedCertificateSet ParseRepositoryAnswer(std::string_view answer, std::string& errorText,
                                          RenewalFilter* filter = nullptr);
