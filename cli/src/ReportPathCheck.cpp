#include "cli/ReportPathCheck.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "app/PersonalStores.h"
#include "stores/NssPersonalStore.h"

namespace {

// The files a database folder may hold, in every format NSS knows.
constexpr const char* kDatabaseFiles[] = {"cert9.db", "key4.db", "pkcs11.txt",
                                          "cert8.db", "key3.db", "secmod.db"};

std::optional<std::pair<dev_t, ino_t>> Identity(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
}

// The folders of every personal store the run may read or change.
std::vector<std::filesystem::path> DatabaseFolders(const CliOptions& options) {
    if (options.nssDatabase) {
        const std::string& database = *options.nssDatabase;
        return {database.rfind("sql:", 0) == 0 ? database.substr(4) : database};
    }
    std::vector<std::filesystem::path> folders = {DefaultNssFolder()};
    for (const PersonalStoreEntry& store : FindUserPersonalStores()) {
        if (!store.location.empty()) folders.emplace_back(store.location);
    }
    return folders;
}

}  // namespace

std::string ReportPathConflict(const CliOptions& options) {
    if (!options.reportFile) return {};
    const auto report = Identity(*options.reportFile);
    if (!report) return {};  // a new file overwrites nothing

    std::vector<std::pair<std::string, std::string>> inputs;  // what, path
    const std::pair<const char*, const std::optional<std::string>*> named[] = {
        {"--pfx", &options.pfxFile},
        {"--zip", &options.zipFile},
        {"--password-file", &options.passwordFile},
        {"--pin-file", &options.pinFile},
        {"--module", &options.modulePath},
    };
    for (const auto& [option, path] : named) {
        if (*path) inputs.emplace_back(option, **path);
    }
    for (const std::filesystem::path& folder : DatabaseFolders(options)) {
        for (const char* file : kDatabaseFiles) {
            inputs.emplace_back("the certificate database", (folder / file).string());
        }
    }
    for (const auto& [what, path] : inputs) {
        if (Identity(path) == report) {
            return "--report " + *options.reportFile + " is the same file as " + what + " (" +
                   path + "); the report would overwrite it";
        }
    }
    return {};
}
