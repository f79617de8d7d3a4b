#include "ui/CCertRefreshApp.h"
#include "ui/DesktopStartup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "ui/CryptoLibraryScope.h"
#include "ui/Icons.h"
#include "ui/KeyboardFocusFrame.h"
#include "ui/MessageBoxes.h"
#include "ui/StopSignalWatcher.h"

namespace {

// Qt's own dialogs (print, file) in Hungarian when Qt's translations are installed.
std::unique_ptr<QTranslator> InstallQtTranslation() {
    if (VtrCommon::CurrentLanguage() != VtrCommon::Language::Hungarian) return nullptr;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QLocale(QLocale::Hungarian), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return nullptr;
    }
    QCoreApplication::installTranslator(translator.get());
    return translator;
}

}  // namespace

CCertRefreshApp::CCertRefreshApp(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLineTail_ += ' ';
        commandLineTail_ += argv[i];
    }
}

int CCertRefreshApp::InitInstance() {
    // Per-user settings would live under this name; nothing is read or written.
    QCoreApplication::setOrganizationName(QStringLiteral("Veltrano"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CERTREFRESH_VERSION));
    QApplication::setWindowIcon(ResourceIcon(kIconApplication));
    const std::unique_ptr<QTranslator> qtTranslation = InstallQtTranslation();
    InstallMessageBoxHandler();
    const KeyboardFocusFrame focusFrame;

    {
        const EventSourceGuard eventSource(GetExecutableBaseName());
        if (const std::string ignored = IgnoredArgumentsEvent(commandLineTail_); !ignored.empty()) {
            ReportEvent(EVENTLOG_WARNING_TYPE, ignored);
        }
        const CryptoLibraryScope cryptoLibrary;
        // SIGINT, SIGTERM and SIGHUP close the windows as Cancel would, so that the run
        // under way ends cleanly and writes its end event.
        const StopSignalWatcher stopSignals;
        CCertRefreshDlg storeChoice;
        storeChoice.SetWorkflowRunner(runner_);
        storeChoice.exec();
    }
    // Messages after shut-down go to standard error again.
    SetMessageBoxHandler(nullptr);
    return 0;
}
