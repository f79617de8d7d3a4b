/*
 * Finds the NSS databases below a home folder and tells whether a program is using a profile.
 * FindNssDatabases offers the shared folder first, then reads the profiles.ini of the fixed
 * program folders and offers the profiles that have a path. LocationList drops folders without
 * both database files and folders already seen, so the result keeps search order and the first
 * route to a folder supplies its label. The in-use test is separate and looks only at the
 * profile's lock files, never at the database.
 */
#include "stores/NssDatabaseFinder.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// profiles.ini is written by the programs themselves and is small; anything larger or
// with more entries is not one.
constexpr std::uintmax_t kMaxProfilesIniSize = 256 * 1024;
constexpr size_t kMaxProfilesPerIni = 100;
constexpr size_t kMaxProfileNameLength = 200;

struct ProgramFolder {
    NssDatabaseKind kind;
    const char* program;
    const char* relativeFolder;  // below the home folder: where profiles.ini lives
    // Empty, not null, for a plain install: LocationName dereferences it to choose the suffix.
    const char* packaging;
};

constexpr ProgramFolder kProgramFolders[] = {
    {NssDatabaseKind::Firefox, "Firefox", ".mozilla/firefox", ""},
    {NssDatabaseKind::Firefox, "Firefox", ".config/mozilla/firefox", ""},
    {NssDatabaseKind::Firefox, "Firefox", "snap/firefox/common/.mozilla/firefox", "Snap"},
    {NssDatabaseKind::Firefox, "Firefox", ".var/app/org.mozilla.firefox/.mozilla/firefox",
     "Flatpak"},
    {NssDatabaseKind::Thunderbird, "Thunderbird", ".thunderbird", ""},
    {NssDatabaseKind::Thunderbird, "Thunderbird", "snap/thunderbird/common/.thunderbird", "Snap"},
    {NssDatabaseKind::Thunderbird, "Thunderbird", ".var/app/org.mozilla.Thunderbird/.thunderbird",
     "Flatpak"},
};

// The initial values stand when a section lacks the key: the path counts as relative and the
// profile as not the default.
struct IniProfile {
    std::string name;
    std::string path;
    bool isRelative = true;
    bool isDefault = false;
};

// The result points into `text`, so it must not outlive it. Stripping "\r" lets files with CRLF
// line ends parse alike.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A name read from a file becomes a label: control characters are replaced and the length
// is bounded.
std::string Printable(std::string_view text) {
    std::string result;
    for (const char c : text.substr(0, kMaxProfileNameLength)) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could compare below
        // 0x20 and turn into '?'.
        const auto byte = static_cast<unsigned char>(c);
        result += (byte < 0x20 || byte == 0x7f) ? '?' : c;
    }
    return result;
}

std::vector<IniProfile> ReadProfilesIni(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > kMaxProfilesIniSize ||
        error) {
        return {};
    }
    std::ifstream in(file);
    std::vector<IniProfile> profiles;
    bool inProfile = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == ';' || text.front() == '#') continue;
        if (text.front() == '[') {
            // Any other section switches this off, so its "Default" or "Path" is not written into
            // the profile before it.
            inProfile = text.rfind("[Profile", 0) == 0 && text.back() == ']';
            if (inProfile) {
                if (profiles.size() == kMaxProfilesPerIni) break;
                profiles.emplace_back();
            }
            continue;
        }
        // Splits at the first '=', so "Path=a=b" gives the value "a=b". Requiring inProfile also
        // guarantees that profiles.back() below has an element.
        const auto equals = text.find('=');
        if (!inProfile || equals == std::string_view::npos) continue;
        const std::string_view key = Trim(text.substr(0, equals));
        const std::string_view value = Trim(text.substr(equals + 1));
        IniProfile& profile = profiles.back();
        if (key == "Name") profile.name = Printable(value);
        // Kept as written, unlike the name: replacing characters here would point to a different
        // folder.
        if (key == "Path") profile.path = std::string(value);
        if (key == "IsRelative") profile.isRelative = value != "0";
        if (key == "Default") profile.isDefault = value == "1";
    }
    return profiles;
}

bool HoldsNssDatabase(const fs::path& directory) {
    std::error_code error;
    return fs::is_regular_file(directory / "cert9.db", error) &&
           fs::is_regular_file(directory / "key4.db", error);
}

// One entry per folder, however it was reached (links, "..", a second profiles.ini).
class LocationList {
  public:
    void Add(NssDatabaseLocation location) {
        if (!HoldsNssDatabase(location.directory)) return;
        std::error_code error;
        // The resolved path serves only for comparison; the entry keeps the directory as it was
        // reached. If resolving fails, ".." is folded by text alone and links stay unresolved.
        fs::path identity = fs::canonical(location.directory, error);
        if (error) identity = location.directory.lexically_normal();
        if (!seen_.insert(identity).second) return;
        locations_.push_back(std::move(location));
    }
    std::vector<NssDatabaseLocation> Take() { return std::move(locations_); }

  private:
    std::set<fs::path> seen_;
    std::vector<NssDatabaseLocation> locations_;
};

// Snap Firefox with the profile "work" gives "Firefox (Snap) — work"; without packaging it is
// "Firefox — work".
std::string LocationName(const ProgramFolder& folder, const std::string& profile) {
    std::string name = folder.program;
    if (*folder.packaging != '\0') name += std::string(" (") + folder.packaging + ")";
    return name + " — " + profile;
}

void AddProfiles(const fs::path& home, const ProgramFolder& folder, LocationList& list) {
    const fs::path base = home / folder.relativeFolder;
    for (const IniProfile& profile : ReadProfilesIni(base / "profiles.ini")) {
        if (profile.path.empty()) continue;
        const fs::path path(profile.path);
        NssDatabaseLocation location;
        // An absolute path marked relative still ends up as itself, because operator/ lets an
        // absolute right side replace the base.
        location.directory = profile.isRelative || path.is_relative() ? base / path : path;
        location.kind = folder.kind;
        location.profile =
            profile.name.empty() ? Printable(path.filename().string()) : profile.name;
        location.packaging = folder.packaging;
        location.isDefault = profile.isDefault;
        location.name = LocationName(folder, location.profile);
        list.Add(std::move(location));
    }
}

// The "lock" link of a profile reads "<address>:+<process id>" (older programs wrote no "+").
bool LockLinkNamesLivingProcess(const fs::path& link) {
    char target[256];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    // readlink writes no terminating zero, so the length must bound the text.
    const std::string_view text(target, static_cast<size_t>(length));
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view digits = text.substr(colon + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    pid_t pid = 0;
    const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole rest must be a number: "host:+4321" gives 4321, "host:+43x" is refused. Zero and
    // negative values must not reach kill, which would take them for process groups.
    if (status != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
    // Signal 0 delivers nothing and only checks existence; EPERM means the process exists but
    // belongs to another user.
    return kill(pid, 0) == 0 || errno == EPERM;
}

// The running program keeps a write lock on ".parentlock" for as long as it uses the profile.
bool ParentLockHeld(const fs::path& file) {
    // O_NONBLOCK keeps the open from waiting if the name is a FIFO, and O_NOFOLLOW refuses a
    // symbolic link.
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) return false;
    struct flock query {};
    // Asking about a write lock finds read locks too, since both conflict with it. The zeroed
    // start and length cover the whole file, and F_GETLK takes no lock itself.
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    const bool held = fcntl(descriptor, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
    // Closing any descriptor of a file drops the process's own POSIX locks on it, so a process
    // holding this lock itself would lose it here.
    close(descriptor);
    return held;
}

}  // namespace

std::vector<NssDatabaseLocation> FindNssDatabases(const fs::path& home) {
    LocationList list;
    // With an empty home the paths below would become relative and search the current directory.
    if (home.empty()) return {};
    NssDatabaseLocation shared;
    shared.name = "Shared database";
    shared.directory = home / ".pki" / "nssdb";
    shared.kind = NssDatabaseKind::Shared;
    list.Add(std::move(shared));
    for (const ProgramFolder& folder : kProgramFolders) AddProfiles(home, folder, list);
    return list.Take();
}

// An unset or empty HOME falls back to the user database; an empty result makes FindNssDatabases
// return no entries.
fs::path UserHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return {};
}

bool IsProfileInUse(const fs::path& directory) {
    return ParentLockHeld(directory / ".parentlock") ||
           LockLinkNamesLivingProcess(directory / "lock");
}
