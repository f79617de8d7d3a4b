#pragma once

#include <filesystem>
#include <map>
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

}  // namespace TestSupport
