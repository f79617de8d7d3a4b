#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Where the NSS databases of a user's programs live: the shared database of Chromium-family
// browsers and desktop programs, and the profiles of Firefox and Thunderbird (installed from
// the distribution, as a Snap or as a Flatpak).

enum class NssDatabaseKind { Shared, Firefox, Thunderbird };

struct NssDatabaseLocation {
    std::string name;  // for people: "Shared database", "Firefox — default-release", ...
    std::filesystem::path directory;
    NssDatabaseKind kind = NssDatabaseKind::Shared;
    std::string profile;     // the profile's name in profiles.ini; empty for the shared database
    std::string packaging;   // "Snap" or "Flatpak"; empty for the distribution's package
    bool isDefault = false;  // the profile the program starts with
};

// The databases below `home`, in a stable order: the shared database, then the Firefox
// profiles, then the Thunderbird profiles, each program's profiles in the order of its
// profiles.ini. Only folders holding both cert9.db and key4.db are listed, each once.
std::vector<NssDatabaseLocation> FindNssDatabases(const std::filesystem::path& home);

// The user's home folder: $HOME, or the password database's entry when it is unset.
std::filesystem::path UserHomeDirectory();

// True when a running program holds the profile's lock: the lock on ".parentlock" is
// held, or the "lock" link names a process that is still alive.
bool IsProfileInUse(const std::filesystem::path& directory);
