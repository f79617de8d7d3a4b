#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "certs/CertificateSet.h"
#include "certs/RenewalFilter.h"

// The largest archive entry taken for a certificate; a larger one is reported as not a
// certificate without being extracted, so a crafted archive cannot exhaust memory.
inline constexpr std::size_t kMaxZipCertificateBytes = 1024 * 1024;

// The whole archive: at most this many entries (more is refused before anything is read),
// at most this many inflated bytes over all entries (reading stops there, as for the
// repository's answer), and no entry whose data overlaps another's (skipped).
inline constexpr std::uint64_t kMaxZipEntries = 100000;
inline constexpr std::uint64_t kMaxZipTotalBytes = 64ull * 1024 * 1024;

// Reads every certificate of a ZIP archive: each entry that is not a folder is one DER
// certificate (bytes after it are ignored). Returns them owned by the caller. When the
// archive cannot be opened, `errorText` (passed in empty) receives the user's message; bad
// entries are only reported in the event log, and entries that cannot be extracted
// (encrypted, unsupported method, damaged) are skipped without a report. With a filter,
// each certificate is kept or left out as it is read.
OwnedCertificateSet ReadZipCertificates(const std::filesystem::path& path, std::string& errorText,
                                        RenewalFilter* filter = nullptr);
