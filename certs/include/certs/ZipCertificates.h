#pragma once

#include <filesystem>
#include <string>

#include "certs/CertificateSet.h"

// The largest archive entry taken for a certificate; a larger one is reported as not a
// certificate without being extracted, so a crafted archive cannot exhaust memory.
inline constexpr std::size_t kMaxZipCertificateBytes = 1024 * 1024;

// Reads every certificate of a ZIP archive: each entry that is not a folder is one DER
// certificate (bytes after it are ignored). Returns them owned by the caller. When the
// archive cannot be opened, `errorText` (passed in empty) receives the user's message; bad
// entries are only reported in the event log, and entries that cannot be extracted
// (encrypted, unsupported method, damaged) are skipped without a report.
OwnedCertificateSet ReadZipCertificates(const std::filesystem::path& path, std::string& errorText);
