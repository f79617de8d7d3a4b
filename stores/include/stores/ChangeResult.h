#pragma once

#include <map>
#include <string>

#include "common/FailureReason.h"

// What became of one change a store was asked to make: done (`alreadyThere` when the
// store already held the renewed certificate for the key), or failed in `what` (the library
// call or step, such as "PK11_ImportCert" or "write the new file") for the reason `why`.
struct ChangeResult {
    bool done = false;
    std::string what;
    FailureReason why;
    bool alreadyThere = false;
    // Failed, yet the renewed certificate is in the store for the key: only the old
    // certificate's delete failed.
    bool added = false;
};

// Results by the old certificate's fingerprint.
using ChangeResults = std::map<std::string, ChangeResult>;
