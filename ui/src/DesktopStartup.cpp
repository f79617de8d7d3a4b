#include "ui/DesktopStartup.h"

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

#include "common/StringTable.h"

namespace {

constexpr unsigned kStringNoDisplay = 488;
constexpr const char* kArchiveSwitch = "/certs_from_zip_file";

QtMessageHandler g_previousHandler = nullptr;

void HoldBackUntilFatal(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type != QtFatalMsg) return;
    std::fprintf(stderr, "%s\n", VtrCommon::LoadString(kStringNoDisplay).c_str());
    std::fflush(stderr);
    std::_Exit(kDesktopUsageExit);
}

}  // namespace

DesktopCommand ParseDesktopArguments(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return DesktopCommand::Run;
    if (arguments.size() == 1) {
        if (arguments[0] == kArchiveSwitch) return DesktopCommand::Run;
        if (arguments[0] == "--help") return DesktopCommand::Help;
        if (arguments[0] == "--version") return DesktopCommand::Version;
    }
    return DesktopCommand::Refused;
}

std::string DesktopRefusalText(const std::vector<std::string>& arguments) {
    std::string unknown = arguments.empty() ? std::string() : arguments.back();
    for (const std::string& argument : arguments) {
        if (argument != kArchiveSwitch) {
            unknown = argument;
            break;
        }
    }
    return "certrefresh: unknown argument \"" + unknown +
           "\"\nUsage: certrefresh [/certs_from_zip_file] | --help | --version\n";
}

DisplayFailureGuard::DisplayFailureGuard() {
    g_previousHandler = qInstallMessageHandler(HoldBackUntilFatal);
}

DisplayFailureGuard::~DisplayFailureGuard() {
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
}
