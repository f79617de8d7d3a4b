/*
 * Finds or creates a system account and builds command lines that run under it; the password
 * database decides whether creation worked, not useradd's exit status.
 */
#include "support/LocalUser.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/Process.h"

namespace TestSupport {

namespace {

// getpwnam's result lives in storage that later calls may overwrite, so the ids are copied out at
// once.
std::optional<LocalUser> Lookup(const std::string& name) {
    const passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) return std::nullopt;
    return LocalUser{name, entry->pw_uid, entry->pw_gid};
}

}  // namespace

std::vector<std::string> LocalUser::RunAs(const std::vector<std::string>& argv) const {
    // The "--" ends setpriv's own options, so that an `argv` with dashes reaches the program
    // unchanged.
    std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(uid),
                                        "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::optional<LocalUser> EnsureLocalUser(const std::string& name) {
    // Looked up before the root check, so an existing account is found without root too.
    if (std::optional<LocalUser> user = Lookup(name)) return user;
    if (::geteuid() != 0) return std::nullopt;
    // Suites run in parallel: another may be creating the same account (useradd then
    // fails on its lock), so look again a few times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        RunProcess({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    "--user-group", name});
        if (std::optional<LocalUser> user = Lookup(name)) return user;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

}  // namespace TestSupport
