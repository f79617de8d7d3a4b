#pragma once

#include <map>
#include <string>

// What became of one change a store was asked to make: done, or failed in `what` (the
// library call or step, such as "PK11_ImportCert" or "write the new file") for the reason
// `why` (English, with the library's own error name and description where it gives one).
struct ChangeResult {
    bool done = false;
    std::string what;
    std::string why;
};

// Results by the old certificate's fingerprint.
using ChangeResults = std::map<std::string, ChangeResult>;
