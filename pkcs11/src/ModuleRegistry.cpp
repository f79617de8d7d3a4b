// p11-kit's registry of card modules read from its configuration files alone: nothing of
// any module is loaded to list them, so a module that crashes or hangs while it is loaded
// hurts only its own probe (ModuleProbe.h), never the list.
//
// The files, as p11-kit reads them: the packages' module files, the administrator's
// (/etc/pkcs11/modules) and, for users other than root, the user's own
// ($XDG_CONFIG_HOME/pkcs11/modules, by default ~/.config/pkcs11/modules), each "<name>.module",
// a later one's settings merged over an earlier one's of the same name. The system's
// pkcs11.conf may leave the user's out ("user-config: none") or use only them ("only").
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "pkcs11/ModuleProbe.h"
#include "platform/EventLog.h"
#include "platform/InputFile.h"

namespace {

using Options = std::map<std::string, std::string>;

constexpr std::size_t kMaxConfigBytes = 64 * 1024;
constexpr const char* kSystemConfigFolder = "/etc/pkcs11";

std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// "name: value" lines; '#' starts a comment line. A file that cannot be read is empty.
Options ReadOptions(const std::string& path) {
    Options options;
    std::string error;
    const std::optional<std::string> text =
        ReadInputFile(path, InputKind::RegularFile, kMaxConfigBytes, error);
    if (!text) return options;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        options[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    return options;
}

std::string UserConfigFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::string(config) + "/pkcs11";
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/.config/pkcs11"
                                             : std::string();
}

bool IsModuleFileName(const std::string& name) {
    const std::string suffix = ".module";
    return name.size() > suffix.size() && std::isalnum(static_cast<unsigned char>(name[0])) &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Each module file of `folder` merged over what earlier folders said.
void MergeFolder(const std::string& folder, std::map<std::string, Options>& modules) {
    std::error_code error;
    if (folder.empty() || !std::filesystem::is_directory(folder, error)) return;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!IsModuleFileName(name)) continue;
        for (const auto& [key, value] : ReadOptions(entry.path().string())) {
            modules[name][key] = value;
        }
    }
}

bool ListNames(const std::string& list, const std::string& program) {
    std::istringstream names(list);
    std::string name;
    while (std::getline(names, name, ',')) {
        if (Trim(name) == program) return true;
    }
    return false;
}

}  // namespace

RegisteredModules ListRegisteredModules(std::chrono::milliseconds) {
    RegisteredModules registered;
    std::string userConfig = ReadOptions(std::string(kSystemConfigFolder) + "/pkcs11.conf")
                                 .emplace("user-config", "merge")
                                 .first->second;
    // p11-kit reads no user's registry for root.
    if (::geteuid() == 0) userConfig = "none";
    std::map<std::string, Options> modules;
    if (userConfig != "only") {
        MergeFolder(CERTREFRESH_P11KIT_PACKAGE_MODULES, modules);
        MergeFolder(std::string(kSystemConfigFolder) + "/modules", modules);
    }
    if (userConfig == "merge" || userConfig == "only") {
        MergeFolder(UserConfigFolder() + "/modules", modules);
    }
    const std::string program = GetExecutableBaseName();
    for (const auto& [name, options] : modules) {
        const auto module = options.find("module");
        if (module == options.end() || module->second.empty()) continue;
        const auto enableIn = options.find("enable-in");
        const auto disableIn = options.find("disable-in");
        if (enableIn != options.end() && !ListNames(enableIn->second, program)) continue;
        if (disableIn != options.end() && ListNames(disableIn->second, program)) continue;
        registered.paths.push_back(module->second.front() == '/'
                                       ? module->second
                                       : std::string(CERTREFRESH_P11KIT_MODULE_PATH) + "/" +
                                             module->second);
    }
    registered.read = true;
    return registered;
}
