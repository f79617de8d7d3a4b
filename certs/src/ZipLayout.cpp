/*
 * Works out where each entry's data lies in a ZIP archive and marks the entries that begin inside
 * the data of an earlier-starting one. ReadZipLayout has FindDirectory locate the central
 * directory from the end of the file, checks the count and bounds it reports, and only then
 * allocates and reads the directory. The entries become start and end offsets, which are sorted
 * and swept once. Reads use absolute offsets, so the descriptor's file position does not move.
 */
#include "ZipLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "platform/CappedEvents.h"

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kEntryHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// The directory itself is read into memory: no legitimate archive of certificates needs
// more.
constexpr std::uint64_t kMaxDirectoryBytes = 64ull * 1024 * 1024;

// Works from the last byte down, so the first byte ends up lowest: 50 4b 05 06 gives 0x06054b50.
// `count` may be at most 8, or the upper bytes are shifted out.
std::uint64_t Little(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// All or nothing: pread may return fewer bytes than asked, so the loop goes on until `size` is
// reached, and the end of the file before that is a failure.
bool ReadAt(int fd, std::uint64_t offset, unsigned char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// The end-of-directory record (and its ZIP64 form when the counts need it).
std::optional<Directory> FindDirectory(int fd, std::uint64_t fileSize) {
    if (fileSize < kEndSize) return std::nullopt;
    // The record may be followed by a comment of up to 65,535 bytes, so it starts within the last
    // 65,557.
    const std::size_t tail =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSize + kMaxComment));
    std::vector<unsigned char> bytes(tail);
    if (!ReadAt(fd, fileSize - tail, bytes.data(), tail)) return std::nullopt;
    // Searches backwards from the last place a whole record fits. With a tail of 100 bytes `at`
    // starts at 79 and the body first sees 78; testing before the decrement lets offset 0 be tried
    // too.
    for (std::size_t at = tail - kEndSize + 1; at-- > 0;) {
        const unsigned char* end = bytes.data() + at;
        if (Little(end, 4) != kEndSignature) continue;
        Directory directory{Little(end + 10, 2), Little(end + 12, 4), Little(end + 16, 4)};
        const std::uint64_t endOffset = fileSize - tail + at;
        if (directory.entries == 0xFFFF || directory.size == 0xFFFFFFFF ||
            directory.offset == 0xFFFFFFFF) {
            unsigned char locator[20];
            // The locator sits directly before the end record; the size test comes first so that
            // the subtraction cannot wrap.
            if (endOffset < sizeof locator ||
                !ReadAt(fd, endOffset - sizeof locator, locator, sizeof locator) ||
                Little(locator, 4) != kZip64LocatorSignature) {
                return directory.entries == 0xFFFF ? std::nullopt
                                                   : std::optional<Directory>(directory);
            }
            unsigned char end64[56];
            if (!ReadAt(fd, Little(locator + 8, 8), end64, sizeof end64) ||
                Little(end64, 4) != kZip64EndSignature) {
                return std::nullopt;
            }
            directory = {Little(end64 + 32, 8), Little(end64 + 40, 8), Little(end64 + 48, 8)};
        }
        return directory;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ZipLayout> ReadZipLayout(int fd, std::uint64_t maxEntries, std::string& problem) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        problem = "cannot be read";
        return std::nullopt;
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    const std::optional<Directory> directory = FindDirectory(fd, fileSize);
    if (!directory) {
        problem = "not a ZIP archive";
        return std::nullopt;
    }
    if (directory->entries > maxEntries) {
        problem = "more than " + GroupThousands(maxEntries) + " entries (" +
                  GroupThousands(directory->entries) + ")";
        return std::nullopt;
    }
    // Comparing the size with what remains after the offset avoids a sum that could overflow: in a
    // file of 1,000 bytes, offset 900 leaves 100, so a size of 200 is refused.
    if (directory->size > kMaxDirectoryBytes || directory->offset > fileSize ||
        directory->size > fileSize - directory->offset) {
        problem = "its directory is damaged or larger than 64 MiB";
        return std::nullopt;
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(directory->size));
    if (!ReadAt(fd, directory->offset, bytes.data(), bytes.size())) {
        problem = "its directory cannot be read";
        return std::nullopt;
    }
    // Each entry's data: from its local header to the end of its compressed bytes, at least.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // start, end
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < directory->entries; ++index) {
        // `at` only advances by totals found to fit, so this subtraction cannot wrap. A count
        // larger than the directory holds ends here.
        if (bytes.size() - at < kEntryHeaderSize || Little(&bytes[at], 4) != kEntrySignature) {
            problem = "its directory is damaged";
            return std::nullopt;
        }
        const unsigned char* header = &bytes[at];
        std::uint64_t compressed = Little(header + 20, 4);
        std::uint64_t uncompressed = Little(header + 24, 4);
        const std::size_t nameLength = Little(header + 28, 2);
        const std::size_t extraLength = Little(header + 30, 2);
        const std::size_t commentLength = Little(header + 32, 2);
        std::uint64_t offset = Little(header + 42, 4);
        const std::size_t total = kEntryHeaderSize + nameLength + extraLength + commentLength;
        if (bytes.size() - at < total) {
            problem = "its directory is damaged";
            return std::nullopt;
        }
        // ZIP64 sizes and offset, in the order of the fields that hold 0xFFFFFFFF.
        const unsigned char* extra = header + kEntryHeaderSize + nameLength;
        for (std::size_t pos = 0; pos + 4 <= extraLength;) {
            const std::uint64_t id = Little(extra + pos, 2);
            const std::size_t length = Little(extra + pos + 2, 2);
            if (pos + 4 + length > extraLength) break;
            if (id == 0x0001) {
                const unsigned char* field = extra + pos + 4;
                std::size_t left = length;
                auto next = [&](std::uint64_t& value) {
                    if (value != 0xFFFFFFFF || left < 8) return;
                    value = Little(field, 8);
                    field += 8;
                    left -= 8;
                };
                // The uncompressed size is not used for the span, but when marked it must be
                // consumed first, or its eight bytes would be taken for the next field.
                next(uncompressed);
                next(compressed);
                next(offset);
            }
            pos += 4 + length;
        }
        spans.emplace_back(offset, offset + kLocalHeaderSize + compressed);
        at += total;
    }
    ZipLayout layout;
    layout.entries = directory->entries;
    layout.overlaps.assign(spans.size(), false);
    std::vector<std::size_t> order(spans.size());
    std::iota(order.begin(), order.end(), 0);
    // Stable, so of entries with the same start the one listed first stays unmarked.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return spans[a].first < spans[b].first; });
    std::uint64_t reached = 0;
    bool first = true;
    // `reached` is the furthest end so far, not the previous entry's: with 0-100, 10-40 and 50-90
    // the third is marked as well. Starting exactly at `reached` is no overlap.
    for (const std::size_t index : order) {
        if (!first && spans[index].first < reached) layout.overlaps[index] = true;
        reached = std::max(reached, spans[index].second);
        first = false;
    }
    return layout;
}
