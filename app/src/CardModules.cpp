/*
 * Finds the PKCS#11 modules to work with by probing the configured path and, if nothing there
 * could be loaded, a fallback path. Each probe ends as answered, left out (it loaded but did not
 * pass) or a load failure kept as text. p11-kit's proxy is replaced by the modules in its
 * registry. The nothingLoaded flag is shared by both attempts and decides about the fallback and
 * whether load failures are kept.
 */
#include "app/CardModules.h"

#include "common/Settings.h"
#include "platform/EventLog.h"

namespace {

void Append(std::string& list, const std::string& item) {
    if (!list.empty()) list += "; ";
    list += item;
}

// The loader's own words from "cannot be loaded: <reason>".
std::string LoaderReason(const ModuleProbeResult& module) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "cannot be loaded: no such file" gives "no such file", and any other text is returned whole.
    const std::string prefix = "cannot be loaded: ";
    return module.failure.rfind(prefix, 0) == 0 ? module.failure.substr(prefix.size())
                                                : module.failure;
}

// Tries one file, or each module of p11-kit's registry in its place.
void Try(const std::string& path, CardModules& modules, bool& nothingLoaded, bool readTokens) {
    const auto timeout = ModuleProbeTimeout();
    std::vector<std::string> paths;
    ReportEvent(EVENTLOG_INFORMATION_TYPE, "PKCS#11 module path: " + path);
    if (IsP11KitProxy(path)) {
        // The proxy stands for p11-kit's registry when it is installed.
        ModuleProbeResult proxy = ProbeModuleLoads(path, timeout);
        if (!proxy.passed) {
            // nothingLoaded stays true here, so FindCardModules may still turn to the fallback.
            if (proxy.notLoaded) {
                Append(modules.loadFailures,
                       "cannot load " + path + " (" + LoaderReason(proxy) + ")");
                return;
            }
            ReportEvent(EVENTLOG_WARNING_TYPE, "PKCS#11 module left out: " + LeftOutText(proxy));
            modules.leftOut.push_back(std::move(proxy));
            nothingLoaded = false;
            return;
        }
        RegisteredModules registered = ListRegisteredModules(timeout);
        // The proxy did load, so this counts as a module left out and rules out the fallback. The
        // result is filled in by hand to be reported like a failed probe.
        if (!registered.read) {
            ModuleProbeResult registry;
            registry.path = path;
            registry.failure = "p11-kit's module registry could not be read: " + registered.failure;
            ReportEvent(EVENTLOG_WARNING_TYPE, "PKCS#11 module left out: " + LeftOutText(registry));
            modules.leftOut.push_back(std::move(registry));
            nothingLoaded = false;
            return;
        }
        paths = std::move(registered.paths);
        // With an empty registry the loop below does nothing and nothingLoaded stays true, so the
        // fallback gets its turn.
        if (paths.empty()) Append(modules.loadFailures, "no module is registered with p11-kit");
    } else {
        paths.push_back(path);
    }
    for (const std::string& module : paths) {
        // The path passed in was already logged on entry; only modules from the registry are new
        // here.
        if (module != path)
            ReportEvent(EVENTLOG_INFORMATION_TYPE, "PKCS#11 module path: " + module);
        ModuleProbeResult result =
            readTokens ? ReadModuleTokens(module, timeout) : ProbeModule(module, timeout);
        if (result.passed) {
            nothingLoaded = false;
            modules.answered.push_back(std::move(result));
        } else if (result.notLoaded) {
            Append(modules.loadFailures, "cannot load " + module + " (" +
                                             result.failure.substr(result.failure.find(':') + 2) +
                                             ")");
        } else {
            // A module that loads but fails its probe is still present, so the fallback must not
            // quietly take its place.
            nothingLoaded = false;
            // The text is built before the move, which may leave the result's strings empty.
            ReportEvent(EVENTLOG_WARNING_TYPE, "PKCS#11 module left out: " + LeftOutText(result));
            modules.leftOut.push_back(std::move(result));
        }
    }
}

}  // namespace

std::string Pkcs11ModulePath() {
    return Settings::Pkcs11Module();
}

CardModules FindCardModules(const std::string& modulePath, const std::string& fallbackPath,
                            bool readTokens) {
    CardModules modules;
    bool nothingLoaded = true;
    Try(modulePath, modules, nothingLoaded, readTokens);
    if (nothingLoaded && !fallbackPath.empty()) {
        Try(fallbackPath, modules, nothingLoaded, readTokens);
    }
    if (!nothingLoaded) modules.loadFailures.clear();  // what loaded makes the rest history
    return modules;
}

// Renewal writes to the token, so it must be initialized and not write-protected.
bool IsRenewableToken(const ProbedToken& token) {
    return (token.flags & CKF_TOKEN_INITIALIZED) != 0 && (token.flags & CKF_WRITE_PROTECTED) == 0;
}

std::string LeftOutText(const ModuleProbeResult& module) {
    return module.path + ": " + module.failure;
}
