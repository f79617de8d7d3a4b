#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/TempDir.h"

namespace TestSupport {

// A temporary home folder laid out like a real user's: NSS databases made with certutil in
// the places the user's programs keep them, with the profiles.ini files that list them.
class UserHome {
  public:
    UserHome();

    const std::filesystem::path& path() const { return folder_.path(); }

    // ~/.pki/nssdb; protected by `password` when it is not empty.
    std::filesystem::path AddSharedDatabase(const std::string& password = "");

    // A profile folder `folderName` below `programFolder` (".mozilla/firefox",
    // ".thunderbird", "snap/firefox/common/.mozilla/firefox", ...) listed in that folder's
    // profiles.ini under `name`. With `withDatabase` false the folder has no NSS database
    // yet, like a profile that was never started.
    std::filesystem::path AddProfile(const std::string& programFolder, const std::string& name,
                                     const std::string& folderName, bool isDefault = false,
                                     bool withDatabase = true, const std::string& password = "");

    // Creates an NSS database in `directory` (made first when missing).
    static void CreateDatabase(const std::filesystem::path& directory,
                               const std::string& password = "");

  private:
    TempDir folder_{"certrefresh-home"};
    std::map<std::string, int> profileCounts_;
};

// HOME pointing at a test's home folder, with the database setting cleared so that the
// program looks for the databases itself; both restored afterwards.
class ScopedHome {
  public:
    explicit ScopedHome(const std::filesystem::path& home) {
        if (const char* value = std::getenv("HOME")) saved_ = value;
        if (const char* value = std::getenv("CERTREFRESH_NSSDB")) savedDatabase_ = value;
        setenv("HOME", home.c_str(), 1);
        unsetenv("CERTREFRESH_NSSDB");
    }
    ~ScopedHome() {
        if (saved_)
            setenv("HOME", saved_->c_str(), 1);
        else
            unsetenv("HOME");
        if (savedDatabase_) setenv("CERTREFRESH_NSSDB", savedDatabase_->c_str(), 1);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

  private:
    std::optional<std::string> saved_;
    std::optional<std::string> savedDatabase_;
};

}  // namespace TestSupport
