/*
 * Sorts the command line into help, version or a normal run, and replaces Qt's message handler
 * while a DisplayFailureGuard lives. During that time non-fatal Qt messages are dropped, and a
 * fatal one prints a text of the program's own and ends the process. The previous handler sits in
 * one global, so two guards must not overlap.
 */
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
    // _Exit runs no destructors or exit handlers, so nothing of a half-started Qt is torn down.
    std::_Exit(kDesktopUsageExit);
}

}  // namespace

DesktopCommand ParseDesktopArguments(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1) {
        if (arguments[0] == "--help") return DesktopCommand::Help;
        if (arguments[0] == "--version") return DesktopCommand::Version;
    }
    return DesktopCommand::Run;
}

std::string IgnoredArgumentsEvent(const std::string& commandLineTail) {
    if (commandLineTail.empty() || commandLineTail == kArchiveSwitch) return {};
    return "Command line not understood, the renewed certificates come from the repository: \"" +
           commandLineTail + "\"";
}

DisplayFailureGuard::DisplayFailureGuard() {
    g_previousHandler = qInstallMessageHandler(HoldBackUntilFatal);
}

DisplayFailureGuard::~DisplayFailureGuard() {
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
}
