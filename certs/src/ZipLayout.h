#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where each entry's data lies in a ZIP archive, read from its central directory before
// the archive is opened for extraction: an archive whose entries share or overlap their data
// (one deflated member listed thousands of times) would otherwise be inflated again and
// again.
struct ZipLayout {
    std::uint64_t entries = 0;
    // Per entry, in the directory's order (libzip's index): whether its data begins inside
    // another entry's (the entry that starts first keeps it).
    std::vector<bool> overlaps;
};

// The layout, or nothing with the reason in `problem` ("more than 100,000 entries", "not a
// ZIP archive", ...). Reads at most the directory and its end record; `maxEntries` is
// checked before the directory is read.
std::optional<ZipLayout> ReadZipLayout(int fd, std::uint64_t maxEntries, std::string& problem);
