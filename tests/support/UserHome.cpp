/*
 * Fills a temporary home folder with NSS databases and the profiles.ini files that list them. Both
 * Add methods leave the database itself to CreateDatabase, which runs certutil and throws when
 * that fails. A counter per program folder numbers the profile sections.
 */
#include "support/UserHome.h"

#include <fstream>
#include <stdexcept>

#include "support/Process.h"

namespace fs = std::filesystem;

namespace TestSupport {

UserHome::UserHome() = default;

void UserHome::CreateDatabase(const fs::path& directory, const std::string& password) {
    fs::create_directories(directory);
    std::vector<std::string> argv = {"certutil", "-N", "-d", "sql:" + directory.string()};
    const fs::path passwordFile = directory / ".certrefresh-test-password";
    if (password.empty()) {
        argv.push_back("--empty-password");
    } else {
        // The unnamed stream is closed at the end of this statement, so the password is on disk
        // before certutil reads it.
        std::ofstream(passwordFile) << password << "\n";
        argv.push_back("-f");
        argv.push_back(passwordFile.string());
    }
    const ProcessResult result = RunProcess(argv);
    // Removed before the exit code is checked, so it goes after a failed run too; with an empty
    // password there is no such file and remove does nothing.
    fs::remove(passwordFile);
    if (result.exitCode != 0) {
        throw std::runtime_error("certutil -N failed for " + directory.string() + ": " +
                                 result.errors);
    }
}

fs::path UserHome::AddSharedDatabase(const std::string& password) {
    const fs::path directory = path() / ".pki" / "nssdb";
    CreateDatabase(directory, password);
    return directory;
}

fs::path UserHome::AddProfile(const std::string& programFolder, const std::string& name,
                              const std::string& folderName, bool isDefault, bool withDatabase,
                              const std::string& password) {
    const fs::path base = path() / programFolder;
    const fs::path directory = base / folderName;
    fs::create_directories(directory);
    if (withDatabase) CreateDatabase(directory, password);
    // Numbers start at 0 in each program folder. The first profile writes [General] and
    // [Profile0], the next one appends only [Profile1].
    const int index = profileCounts_[programFolder]++;
    std::ofstream ini(base / "profiles.ini", std::ios::app);
    if (index == 0) ini << "[General]\nStartWithLastProfile=1\nVersion=2\n\n";
    ini << "[Profile" << index << "]\nName=" << name << "\nIsRelative=1\nPath=" << folderName
        << "\n";
    if (isDefault) ini << "Default=1\n";
    ini << "\n";
    return directory;
}

}  // namespace TestSupport
