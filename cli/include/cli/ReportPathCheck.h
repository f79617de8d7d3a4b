#pragma once

#include <string>

#include "cli/CliOptions.h"

// A report must never be saved over one of the run's own files: over the PKCS#12 file or
// the key database it would destroy the only copy of a key. Returns the reason when the
// --report path is the same file (device and inode) as an input (--pfx, --zip, the secret
// files, --module, the personal store's database files); empty when it may be written.
// The personal store is the one CERTREFRESH_NSSDB (or the default) names at the call.
std::string ReportPathConflict(const CliOptions& options);
