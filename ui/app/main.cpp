#include <QApplication>
#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "common/Settings.h"
#include "platform/ProcessHardening.h"
#include "platform/StopSignals.h"
#include "ui/CCertRefreshApp.h"
#include "ui/DesktopStartup.h"
#include "ui/DesktopWorkflow.h"

namespace {

void PrintUsage() {
    std::printf(
        "Usage: certrefresh [QT-OPTIONS] [/certs_from_zip_file]\n"
        "       certrefresh --help | --version\n\n"
        "Renews the certificates of the personal store (NSS database), a PFX/P12 file or a\n"
        "smart card from the certification authority's repository. With /certs_from_zip_file\n"
        "as the whole command line the renewed certificates come from a ZIP file instead;\n"
        "any other argument is logged as a warning and the repository is used. Qt's own\n"
        "options (-platform, -style, -session, ...) are understood.\n\n"
        "Environment:\n");
    for (const Settings::SettingInfo& setting : Settings::AllSettings()) {
        std::printf("  %s\n      %s (default: %s)\n", setting.variable, setting.meaning,
                    setting.defaultValue);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ForbidCoreDumps();
    // Answered before any window or Qt object exists.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    switch (ParseDesktopArguments(arguments)) {
        case DesktopCommand::Help:
            PrintUsage();
            return 0;
        case DesktopCommand::Version:
            std::printf("certrefresh %s\n", CERTREFRESH_VERSION);
            return 0;
        case DesktopCommand::Run:
            break;
    }
    // From here on a stop signal lets the run end cleanly (the application watches for it);
    // the process then ends by that signal.
    InstallStopSignalHandlers();
    std::unique_ptr<QApplication> qtApplication;
    {
        // Without a display Qt cannot start: one line and status 2, not an abort.
        const DisplayFailureGuard displayFailure;
        qtApplication = std::make_unique<QApplication>(argc, argv);
    }
    // Qt has taken its own options (such as -session, which session restore passes) out of
    // argv: the rest is the program's command line.
    CCertRefreshApp application(argc, argv);
    application.SetWorkflowRunner(MakeDesktopWorkflowRunner(application.CommandLineTail()));
    const int status = application.InitInstance();
    EndByStopSignal();
    return status;
}
