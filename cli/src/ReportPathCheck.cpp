/*
 * Finds out whether the report or output file is one of the files the run itself reads or changes,
 * and returns the refusal text, or an empty string when there is no conflict. Existing files are
 * compared by device and inode, so a link to a protected file is recognised under its other name.
 * ReportPathConflict looks the identity up from the report's path, while the two target checks get
 * it from the caller. ReportRenewedFileConflict also compares paths, for files that do not exist
 * yet.
 */
#include "cli/ReportPathCheck.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "app/PersonalStores.h"
#include "app/ProposalModel.h"
#include "app/StoreKinds.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StringTable.h"
#include "stores/NssPersonalStore.h"

namespace {

using VtrCommon::LoadString;

constexpr unsigned kStringSameFile = 664;
constexpr unsigned kStringDatabase = 666;
constexpr unsigned kStringEventLog = 667;
constexpr unsigned kStringCaFile = 668;
constexpr unsigned kStringRenewedFile = 669;
constexpr unsigned kStringOutputSameFile = 2752;

// The files a database folder may hold, in every format NSS knows.
constexpr const char* kDatabaseFiles[] = {"cert9.db", "key4.db", "pkcs11.txt",
                                          "cert8.db", "key3.db", "secmod.db"};

// stat follows symbolic links, so a link yields the identity of the file it points to. Any
// failure, not only a missing file, gives nullopt, which in Conflict compares unequal to every
// target.
std::optional<std::pair<dev_t, ino_t>> Identity(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
}

// The folders of every personal store the run may read or change.
std::vector<std::filesystem::path> DatabaseFolders(const CliOptions& options) {
    // A database named in the options stands alone: the default folder and the user's other stores
    // are then not listed.
    if (options.nssDatabase) {
        const std::string& database = *options.nssDatabase;
        // The "sql:" prefix tells NSS the database format and is not part of the path:
        // "sql:/home/u/db" gives "/home/u/db". Searching backwards from position 0 matches only at
        // the start.
        return {database.rfind("sql:", 0) == 0 ? database.substr(4) : database};
    }
    std::vector<std::filesystem::path> folders = {DefaultNssFolder()};
    for (const PersonalStoreEntry& store : FindUserPersonalStores()) {
        // An empty location joined with "cert9.db" would name a file in the current folder, so it
        // is skipped. A folder listed twice does no harm, as the entries are only compared.
        if (!store.location.empty()) folders.emplace_back(store.location);
    }
    return folders;
}

// Every file the report must not replace: what, path.
std::vector<std::pair<std::string, std::string>> ProtectedFiles(
    const CliOptions& options, const std::vector<std::string>& renewedFiles) {
    std::vector<std::pair<std::string, std::string>> files;
    // Every --pfx: a run over every store reads several.
    for (const std::string& pfx : options.pfxFiles) files.emplace_back("--pfx", pfx);
    if (options.pfxFile) files.emplace_back("--pfx", *options.pfxFile);
    for (const std::string& pem : options.pemFiles) files.emplace_back("--pem", pem);
    // Pointers to the optionals, so that below *path is the optional itself and **path the string
    // in it.
    const std::pair<const char*, const std::optional<std::string>*> named[] = {
        {"--zip", &options.zipFile},
        {"--password-file", &options.passwordFile},
        {"--pin-file", &options.pinFile},
        {"--module", &options.modulePath},
    };
    for (const auto& [option, path] : named) {
        if (*path) files.emplace_back(option, **path);
    }
    for (const std::filesystem::path& folder : DatabaseFolders(options)) {
        for (const char* file : kDatabaseFiles) {
            // Names are added whether or not the file exists; a missing one has no identity and
            // drops out of the comparison.
            files.emplace_back(LoadString(kStringDatabase), (folder / file).string());
        }
    }
    if (const std::string log = Settings::EventLogFile(); !log.empty()) {
        files.emplace_back(LoadString(kStringEventLog), log);
    }
    if (const std::string anchors = Settings::ExtraCaFile(); !anchors.empty()) {
        files.emplace_back(LoadString(kStringCaFile), anchors);
    }
    for (const std::string& renewed : renewedFiles) {
        if (!renewed.empty()) files.emplace_back(LoadString(kStringRenewedFile), renewed);
    }
    return files;
}

// The refusal (`message` with the written path, what the file is and its path) when the
// file about to be replaced, `target`, is one of the run's own; empty when none.
std::string Conflict(const CliOptions& options, const std::vector<std::string>& renewedFiles,
                     std::pair<dev_t, ino_t> target, unsigned message, const std::string& written) {
    // The first match names the conflict, so the order in ProtectedFiles matters: a file given as
    // both --pfx and --zip is reported as --pfx. The list is built and looked up anew on each
    // call.
    for (const auto& [what, path] : ProtectedFiles(options, renewedFiles)) {
        if (Identity(path) == target) {
            return VtrCommon::FormatText(LoadString(message).c_str(), written.c_str(), what.c_str(),
                                         path.c_str());
        }
    }
    return {};
}

}  // namespace

std::string ReportPathConflict(const CliOptions& options) {
    if (!options.reportFile) return {};
    const auto report = Identity(*options.reportFile);
    if (!report) return {};  // a new file overwrites nothing
    // No renewed files are passed here; ReportRenewedFileConflict compares the report with those.
    return Conflict(options, {}, *report, kStringSameFile, *options.reportFile);
}

// Lists the files that applying the chosen rows would write. A row adds nothing when its store has
// no source or its choice has no renewed certificate.
std::vector<std::string> PlannedRenewedFiles(const ProposalModel& model) {
    std::vector<std::string> files;
    for (const size_t row : model.RowsToApply()) {
        const RenewalSource* source = model.Store(model.RowStore(row)).source;
        if (source == nullptr) continue;
        const auto renewed = model.Renewed().find(model.RowChoice(row));
        if (renewed == model.Renewed().end() || renewed->second == nullptr) continue;
        // The kind of store decides which files a renewal writes, so one row may add several
        // paths.
        for (std::string& path :
             StoreKindFor(source->kind).filesWritten(*source, renewed->second)) {
            files.push_back(std::move(path));
        }
    }
    return files;
}

std::string ReportRenewedFileConflict(const CliOptions& options,
                                      const std::vector<std::string>& renewedFiles) {
    if (!options.reportFile) return {};
    // Neither file need exist yet: the same file is the same device and inode when both
    // do, else the same path once the folders' links are followed.
    const auto report = Identity(*options.reportFile);
    std::error_code error;
    // Resolves the part of the path that exists and keeps the rest: with /tmp/link pointing to
    // /data, "/tmp/link/new.pfx" becomes "/data/new.pfx" and equals a renewed file given by that
    // name. The error code overload reports a failure in `error` instead of throwing.
    const std::filesystem::path reportPath =
        std::filesystem::weakly_canonical(*options.reportFile, error);
    for (const std::string& renewed : renewedFiles) {
        const auto identity = Identity(renewed);
        bool same = report && identity && *report == *identity;
        // When both files exist their identities have already decided; paths are compared only if
        // at least one identity is lacking.
        if (!report || !identity) {
            std::error_code renewedError;
            const std::filesystem::path renewedPath =
                std::filesystem::weakly_canonical(renewed, renewedError);
            same = !error && !renewedError && reportPath == renewedPath;
        }
        if (same) {
            return VtrCommon::FormatText(LoadString(kStringSameFile).c_str(),
                                         options.reportFile->c_str(),
                                         LoadString(kStringRenewedFile).c_str(), renewed.c_str());
        }
    }
    return {};
}

// The caller supplies the identity of the file to be replaced, so the report's path is not looked
// up again and serves only as the name in the message.
std::string ReportTargetConflict(const CliOptions& options,
                                 const std::vector<std::string>& renewedFiles, dev_t device,
                                 ino_t inode) {
    if (!options.reportFile) return {};
    return Conflict(options, renewedFiles, {device, inode}, kStringSameFile, *options.reportFile);
}

// The same check for the output file, with its own message and without renewed files.
std::string OutputTargetConflict(const CliOptions& options, dev_t device, ino_t inode) {
    if (!options.outputFile) return {};
    return Conflict(options, {}, {device, inode}, kStringOutputSameFile, *options.outputFile);
}
