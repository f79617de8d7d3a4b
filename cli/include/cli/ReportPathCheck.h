#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "cli/CliOptions.h"

class ProposalModel;

// A report must never be saved over one of the run's own files: over the PKCS#12 file or
// the key database it would destroy the only copy of a key, over the event log its audit
// trail. Returns the reason when the --report path is the same file (device and inode) as
// an input (every --pfx, --zip, the secret files, --module, the personal stores' database
// files), the event-log file or the CA file; empty when it may be written. The personal
// stores are the one --nssdb names, or else every one the run may find.
std::string ReportPathConflict(const CliOptions& options);

// The same for the file the report would replace at the moment of writing (`device` and
// `inode`), which is also compared with every renewed file this run wrote (`renewedFiles`).
std::string ReportTargetConflict(const CliOptions& options,
                                 const std::vector<std::string>& renewedFiles, dev_t device,
                                 ino_t inode);

// The PKCS#12 files the ticked rows of `model` would write (each beside its old file).
std::vector<std::string> PlannedRenewedFiles(const ProposalModel& model);

// The same check before the changes are made: the reason when the --report path names one
// of `renewedFiles` (existing or not yet written); empty when it names none of them.
std::string ReportRenewedFileConflict(const CliOptions& options,
                                      const std::vector<std::string>& renewedFiles);

// The same list guards the check's --output: the reason when the file it would replace at
// the moment of writing (`device` and `inode`) is one of the files above; empty otherwise.
std::string OutputTargetConflict(const CliOptions& options, dev_t device, ino_t inode);
