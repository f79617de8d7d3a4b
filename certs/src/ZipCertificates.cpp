#include "certs/ZipCertificates.h"

#include <openssl/err.h>
#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZipLayout.h"
#include "common/StringTable.h"
#include "platform/CappedEvents.h"
#include "platform/EventLog.h"
#include "platform/InputFile.h"

namespace {

constexpr unsigned kStringBadFile = 313;
constexpr zip_uint32_t kDosDirectoryAttribute = 0x10;
constexpr const char* kBadEntry = "Failed to get certificate from ZIP!";
constexpr const char* kOverlappingEntry =
    "ZIP entry skipped: its data overlaps another entry's (overlapping entries are refused)";
constexpr const char* kTotalReached =
    "ZIP archive read only in part: its entries inflate to more than the 64 MiB limit";

struct ZipArchiveDeleter {
    // Read-only: nothing to write back, so the archive is discarded rather than closed.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipEntryDeleter {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ZipArchivePtr = std::unique_ptr<zip_t, ZipArchiveDeleter>;
using ZipEntryPtr = std::unique_ptr<zip_file_t, ZipEntryDeleter>;

bool IsDirectory(zip_t* archive, zip_uint64_t index) {
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (name != nullptr && std::string_view(name).ends_with('/')) return true;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    return zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
           (attributes & kDosDirectoryAttribute) != 0;
}

// Why an entry could not be extracted, as the event that counts such entries says it.
std::string SkippedBecause(zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
        case ZIP_ER_ENCRNOTSUPP:
            return "ZIP entry skipped: it is encrypted";
        case ZIP_ER_CRC:
            return "ZIP entry skipped: it is damaged (its checksum does not match)";
        case ZIP_ER_COMPNOTSUPP:
            return "ZIP entry skipped: its compression method is not supported";
        default:
            break;
    }
    return std::string("ZIP entry skipped: it cannot be extracted (") + zip_error_strerror(error) +
           ")";
}

// The entry's bytes, or nothing with the reason in `why` when it cannot be extracted. The
// checksum is verified only by the read after the last data, so reading goes on until the
// library reports the end.
std::optional<std::vector<unsigned char>> Extract(zip_t* archive, zip_uint64_t index,
                                                  zip_uint64_t size, std::string& why) {
    ZipEntryPtr entry(zip_fopen_index(archive, index, 0));
    if (!entry) {
        why = SkippedBecause(zip_get_error(archive));
        return std::nullopt;
    }
    std::vector<unsigned char> data(size);
    zip_uint64_t filled = 0;
    while (filled < size) {
        const zip_int64_t read = zip_fread(entry.get(), data.data() + filled, size - filled);
        if (read <= 0) {
            why = SkippedBecause(zip_file_get_error(entry.get()));
            return std::nullopt;
        }
        filled += static_cast<zip_uint64_t>(read);
    }
    unsigned char beyond = 0;
    if (zip_fread(entry.get(), &beyond, 1) != 0) {
        why = SkippedBecause(zip_file_get_error(entry.get()));
        return std::nullopt;
    }
    return data;
}

// Reads one entry; false when the archive's total would pass kMaxZipTotalBytes (the entry
// is then not read, and neither is any after it).
bool ReadEntry(zip_t* archive, zip_uint64_t index, OwnedCertificateSet& certificates,
               CappedEventReporter& events, std::uint64_t& total, RenewalFilter* filter) {
    if (IsDirectory(archive, index)) return true;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
        return true;
    }
    if (stat.size > kMaxZipCertificateBytes) {
        events.Report(EVENTLOG_WARNING_TYPE, kBadEntry);
        return true;
    }
    if (stat.size == 0) return true;
    if (total + stat.size > kMaxZipTotalBytes) return false;
    total += stat.size;
    std::string why;
    const std::optional<std::vector<unsigned char>> data = Extract(archive, index, stat.size, why);
    if (!data) {
        // Counted by the reporter: one event per reason, however many entries share it.
        events.Report(EVENTLOG_WARNING_TYPE, why);
        return true;
    }

    const unsigned char* cursor = data->data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(data->size())));
    ERR_clear_error();
    if (!certificate) {
        events.Report(EVENTLOG_WARNING_TYPE, kBadEntry);
        return true;
    }
    if (filter != nullptr && !filter->Keeps(certificate.get())) return true;
    certificates.Insert(std::move(certificate));
    return true;
}

void RefuseArchive(const std::filesystem::path& path, const std::string& why,
                   std::string& errorText) {
    ReportEvent(EVENTLOG_ERROR_TYPE, "ZIP archive " + path.string() + " refused: " + why);
    ReportEvent(EVENTLOG_ERROR_TYPE, "Failed to init zip reader from file!");
    errorText = VtrCommon::LoadString(kStringBadFile);
}

}  // namespace

OwnedCertificateSet ReadZipCertificates(const std::filesystem::path& path, std::string& errorText,
                                        RenewalFilter* filter) {
    OwnedCertificateSet certificates;
    // Opened without waiting and only as a regular file: a FIFO or a device named as the
    // archive is refused at once. The archive takes the descriptor over when it opens.
    std::string reason;
    InputFileDescriptor fd = OpenInputFile(path.string(), InputKind::RegularFile, reason);
    // The directory is looked at first: too many entries, or entries that share their data,
    // would make the work grow far beyond the archive's size.
    std::optional<ZipLayout> layout;
    if (fd) {
        std::string problem;
        layout = ReadZipLayout(fd.get(), kMaxZipEntries, problem);
        if (!layout) {
            RefuseArchive(path, problem, errorText);
            return certificates;
        }
    }
    int error = 0;
    ZipArchivePtr archive(fd ? zip_fdopen(fd.get(), ZIP_RDONLY, &error) : nullptr);
    if (archive) fd.release();
    if (!archive) {
        if (!reason.empty()) ReportEvent(EVENTLOG_ERROR_TYPE, "Cannot open " + reason);
        ReportEvent(EVENTLOG_ERROR_TYPE, "Failed to init zip reader from file!");
        errorText = VtrCommon::LoadString(kStringBadFile);
        return certificates;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    CappedEventReporter events;
    std::uint64_t total = 0;
    for (zip_int64_t index = 0; index < count; ++index) {
        const auto at = static_cast<zip_uint64_t>(index);
        if (at < layout->overlaps.size() && layout->overlaps[at]) {
            events.Report(EVENTLOG_WARNING_TYPE, kOverlappingEntry);
            continue;
        }
        if (!ReadEntry(archive.get(), at, certificates, events, total, filter)) {
            events.Report(EVENTLOG_WARNING_TYPE, kTotalReached);
            break;
        }
    }
    return certificates;
}
