#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// A second real account on the machine, for tests of what one user's run means to another
// (shared folders, one metrics file per user). Created with useradd when missing (tests run
// as root) and left in place for the next run; no home folder, no login shell.
struct LocalUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;

    // The command line that runs `argv` as this user (setpriv, no supplementary groups).
    std::vector<std::string> RunAs(const std::vector<std::string>& argv) const;
};

// The account `name`, created when missing; nullopt when that is impossible (not root).
std::optional<LocalUser> EnsureLocalUser(const std::string& name);

}  // namespace TestSupport
