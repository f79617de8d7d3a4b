#include <QApplication>
#include <cstdio>
#include <cstring>

#include "common/Settings.h"
#include "platform/ProcessHardening.h"
#include "ui/CCertRefreshApp.h"
#include "ui/DesktopWorkflow.h"

namespace {

void PrintUsage() {
    std::printf(
        "Usage: certrefresh [/certs_from_zip_file]\n"
        "       certrefresh --help | --version\n\n"
        "Renews the certificates of the personal store (NSS database), a PFX/P12 file or a\n"
        "smart card from the certification authority's repository. With /certs_from_zip_file\n"
        "as the whole command line the renewed certificates come from a ZIP file instead.\n\n"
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
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        PrintUsage();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("certrefresh %s\n", CERTREFRESH_VERSION);
        return 0;
    }
    // The command line is read before Qt takes out the options it knows.
    CCertRefreshApp application(argc, argv);
    QApplication qtApplication(argc, argv);
    application.SetWorkflowRunner(MakeDesktopWorkflowRunner(application.CommandLineTail()));
    return application.InitInstance();
}
