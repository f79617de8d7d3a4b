/*
 * Builds the list of certificate databases a person can choose from, without opening any of them.
 * Each entry carries functions that open the database, open it read-only or tell whether its
 * profile is in use, and the work happens when they are called.
 */
#include "app/PersonalStores.h"

#include "common/Settings.h"
#include "common/StringTable.h"
#include "stores/NssDatabaseFinder.h"
#include "stores/NssPersonalStore.h"

namespace {

constexpr unsigned kStringSharedDatabase = 442;

// Both "sql:/home/u/db" and "/home/u/db" give "/home/u/db", so EntryFor can add the prefix exactly
// once.
std::string WithoutSqlPrefix(const std::string& database) {
    return database.rfind("sql:", 0) == 0 ? database.substr(4) : database;
}

PersonalStoreEntry EntryFor(std::string name, const std::filesystem::path& directory) {
    PersonalStoreEntry entry;
    entry.name = std::move(name);
    entry.location = directory.string();
    // The lambda owns its copy of the database name, so it stays valid after the entry is moved or
    // the directory argument is gone.
    entry.open = [database = "sql:" + directory.string()](long& error) {
        return OpenNssPersonalStore(database, error);
    };
    entry.read = [database = "sql:" + directory.string()](long& error) {
        return OpenNssPersonalStore(database, error, NssAccess::ReadOnly);
    };
    entry.inUse = [directory] { return IsProfileInUse(directory); };
    return entry;
}

}  // namespace

std::vector<PersonalStoreEntry> FindPersonalStores(const std::string& configured,
                                                   const std::filesystem::path& home) {
    // A configured database replaces the search entirely, and its directory doubles as the
    // displayed name.
    if (!configured.empty()) {
        const std::string directory = WithoutSqlPrefix(configured);
        return {EntryFor(directory, directory)};
    }
    std::vector<PersonalStoreEntry> entries;
    for (const NssDatabaseLocation& location : FindNssDatabases(home)) {
        const std::string name = location.kind == NssDatabaseKind::Shared
                                     ? VtrCommon::LoadString(kStringSharedDatabase)
                                     : location.name;
        entries.push_back(EntryFor(name, location.directory));
    }
    return entries;
}

std::vector<PersonalStoreEntry> FindUserPersonalStores() {
    return FindPersonalStores(Settings::NssDatabase(), UserHomeDirectory());
}
