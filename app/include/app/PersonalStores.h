#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "stores/PersonalStore.h"

// One personal certificate store the person may choose: the NSS database of a program.
struct PersonalStoreEntry {
    std::string name;             // shown in the chooser and in messages
    std::string location;         // where it lives (a folder), for lists; may be empty
    PersonalStoreOpener open;     // for changing it
    PersonalStoreOpener read;     // for collecting, read-only; empty: `open`
    std::function<bool()> inUse;  // true while a running program holds it; may be empty
    // The chooser's last entry, "All personal stores", when several are found: nothing to
    // open, it stands for all of them at once.
    bool allStores = false;
};

// The stores to choose from, in the order they are offered.
using PersonalStoreFinder = std::function<std::vector<PersonalStoreEntry>()>;

// The user's NSS databases: the one `configured` names (CERTREFRESH_NSSDB or --nssdb, with
// or without "sql:") alone, otherwise every database found below `home`.
std::vector<PersonalStoreEntry> FindPersonalStores(const std::string& configured,
                                                   const std::filesystem::path& home);

// FindPersonalStores with the setting and the user's home folder.
std::vector<PersonalStoreEntry> FindUserPersonalStores();
