#pragma once

#include <string>

#include "cli/CliOptions.h"

// A report must never be saved over one of the run's own files: over the PKCS#12 file or
// the key database it would destroy the only copy of a key. Returns the reason when the
// --report path is the same file (device and inode) as an input (--pfx, --zip, the secret
// files, --module, the personal stores' database files); empty when it may be written.
// The personal stores are the one --nssdb names, or else every one the run may find.
std::string ReportPathConflict(const CliOptions& options);
