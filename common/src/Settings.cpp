/*
 * Reads each setting from the environment at the moment it is asked for; no value is cached, so a
 * changed variable shows in the next call. The getters share one helper that treats an empty
 * variable as unset, and AllSettings describes the same variables for help output.
 */
#include "common/Settings.h"

#include <cstdlib>

namespace Settings {
namespace {
std::string Environment(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}
}  // namespace

std::string EventLogFile() {
    return Environment("CERTREFRESH_EVENT_LOG");
}
std::string NssDatabase() {
    return Environment("CERTREFRESH_NSSDB");
}
std::string Pkcs11Module() {
    return Environment("CERTREFRESH_PKCS11_MODULE", kDefaultPkcs11Module);
}
// Any non-empty value switches the fallback off, even one equal to the default module name.
std::string Pkcs11FallbackModule() {
    return Environment("CERTREFRESH_PKCS11_MODULE").empty() ? kPkcs11ProxyModule : "";
}
int ModuleTimeoutSeconds() {
    const std::string text = Environment("CERTREFRESH_MODULE_TIMEOUT");
    char* end = nullptr;
    const long seconds = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
    // The empty test must come first, since `end` is null then. The whole text must be a number
    // from 1 to 3600: "30" is taken, while "30s", "0" and "3601" give the default. A number too
    // large for long is clamped by strtol and so fails the range test too.
    if (text.empty() || *end != '\0' || seconds < 1 || seconds > 3600) {
        return kDefaultModuleTimeoutSeconds;
    }
    return static_cast<int>(seconds);
}
std::string RepositoryUrl() {
    return Environment("CERTREFRESH_REPOSITORY_URL");
}
std::string ExtraCaFile() {
    return Environment("CERTREFRESH_CA_FILE");
}
std::string StateHome() {
    const std::string state = Environment("XDG_STATE_HOME");
    // XDG_STATE_HOME must be absolute; a relative value is ignored, as other programs do.
    if (!state.empty() && state.front() == '/') return state;
    const std::string home = Environment("HOME");
    // A HOME of /home/a gives /home/a/.local/state.
    return home.empty() ? std::string() : home + "/.local/state";
}

// The defaults here are display text written by hand. A change to the default modules or timeout
// in the header must be repeated here, or the help will disagree with the program.
const std::vector<SettingInfo>& AllSettings() {
    static const std::vector<SettingInfo> settings = {
        {"CERTREFRESH_EVENT_LOG", "(none)", "file that also receives every event, one per line"},
        {"CERTREFRESH_NSSDB", "found: ~/.pki/nssdb, Firefox and Thunderbird profiles",
         "NSS database of the personal store"},
        {"CERTREFRESH_PKCS11_MODULE", "libgtop11dotnet.so, then p11-kit-proxy.so",
         "PKCS#11 module of the smart card"},
        {"CERTREFRESH_MODULE_TIMEOUT", "10",
         "seconds a card module has to answer when it is first tried"},
        {"CERTREFRESH_REPOSITORY_URL", "(built-in)", "address of the certificate repository"},
        {"CERTREFRESH_CA_FILE", "(none)", "extra trust anchors (PEM) for the repository"},
        {"XDG_STATE_HOME", "~/.local/state",
         "folder of the card's journal (certrefresh/) for interrupted renewals"},
        {"LC_ALL, LC_MESSAGES, LANG", "English", "language: Hungarian when it is hu"},
    };
    return settings;
}

}  // namespace Settings
