// Writes a picture of every dialog in both languages to <build>/ui-screenshots/ so that
// the layouts can be looked at. Nothing is asserted about the pictures.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTabWidget>
#include <QTimerEvent>

#include <algorithm>
#include <functional>
#include <memory>

#include "RenewScenario.h"
#include "SampleReports.h"
#include "app/CardOperation.h"
#include "common/StringTable.h"
#include "support/CertFactory.h"
#include "ui/CAboutDlg.h"
#include "ui/CCertRefreshDlg.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/CCertificateViewDlg.h"
#include "ui/CChooseCertificateDlg.h"
#include "ui/CLinkListCtrl.h"
#include "ui/CPINDlg.h"
#include "ui/CPasswordDialog.h"
#include "ui/CRenewCertificatesDlg.h"
#include "ui/CSelectSlotDescriptionDlg.h"
#include "ui/CTaskListDlg.h"
#include "ui/Icons.h"

namespace {

using VtrCommon::Language;

void SavePicture(QWidget& widget, const QString& path) {
    widget.show();
    QCoreApplication::processEvents();
    widget.grab().save(path);
    widget.hide();
}

TEST(Screenshots, EveryDialogInBothLanguages) {
    const QString folder = QStringLiteral(CERTREFRESH_BINARY_DIR "/ui-screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    using Factory = std::function<std::unique_ptr<QWidget>()>;
    const std::vector<std::pair<QString, Factory>> dialogs = {
        {QStringLiteral("102-store-choice"), [] { return std::make_unique<CCertRefreshDlg>(); }},
        {QStringLiteral("100-about"), [] { return std::make_unique<CAboutDlg>(); }},
        {QStringLiteral("130-pin"), [] { return std::make_unique<CPINDlg>(4, 8); }},
        {QStringLiteral("131-slot"),
         [] {
             return std::make_unique<CSelectSlotDescriptionDlg>(
                 std::vector<std::string>{"SoftHSM slot ID 0x1", "SoftHSM slot ID 0x2"});
         }},
        {QStringLiteral("159-password"),
         [] { return std::make_unique<CPasswordDialog>("/home/user/alice.p12"); }},
        {QStringLiteral("129-result"),
         [] {
             return std::make_unique<CCertRefreshResultDlg>(
                 SampleReport(3, {1}, "/home/user/alice_2025.pfx"));
         }},
    };
    for (const Language language : {Language::English, Language::Hungarian}) {
        VtrCommon::SetLanguage(language);
        const QString suffix =
            language == Language::English ? QStringLiteral("en") : QStringLiteral("hu");
        for (const auto& [name, make] : dialogs) {
            const std::unique_ptr<QWidget> dialog = make();
            SavePicture(*dialog, folder + u'/' + name + u'-' + suffix + QStringLiteral(".png"));
        }
    }
    VtrCommon::SetLanguage(Language::English);
}

TEST(Screenshots, IconSheet) {
    const QString folder = QStringLiteral(CERTREFRESH_BINARY_DIR "/ui-screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    QImage sheet(256 + 4 * 48, 256, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    painter.drawPixmap(0, 0, ResourcePixmap(kIconApplication, 256));
    int x = 264;
    for (const int number : {kIconDone, kIconFailed, kIconNotRun}) {
        painter.drawPixmap(x, 8, ResourcePixmap(number, 16));
        painter.drawPixmap(x, 32, ResourcePixmap(number, 32));
        painter.drawPixmap(x, 72, ResourceIcon(kIconApplication).pixmap(16, 16));
        x += 48;
    }
    painter.end();
    sheet.save(folder + QStringLiteral("/icons.png"));
}

// The renewal's own dialogs: the proposals on a card, also with the advanced view, the
// progress while it runs and when it has finished, the chooser of "Change" and the viewer.
TEST(Screenshots, RenewalDialogsInBothLanguages) {
    const QString folder = QStringLiteral(CERTREFRESH_BINARY_DIR "/ui-screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const Language language : {Language::English, Language::Hungarian}) {
        VtrCommon::SetLanguage(language);
        const QString suffix =
            language == Language::English ? QStringLiteral("-en.png") : QStringLiteral("-hu.png");
        CardScenario scenario;

        {
            // At the size it opens with, then with the advanced view (the dialog widens for
            // its columns).
            CRenewCertificatesDlg renew(*scenario.model, {});
            SavePicture(renew, folder + QStringLiteral("/170-renew-card") + suffix);
            renew.advancedViewBox()->click();
            SavePicture(renew, folder + QStringLiteral("/170-renew-card-advanced") + suffix);
        }

        {
            const std::vector<std::string> tasks =
                BuildCardTaskTexts(BuildCardOperations(*scenario.model));
            CTaskListDlg progress(QString::fromStdString(VtrCommon::LoadString(297)), tasks);
            progress.show();
            const auto post = [&progress](QEvent::Type type, long wParam, long lParam) {
                QCoreApplication::postEvent(&progress, new TaskListEvent(type, wParam, lParam));
                QCoreApplication::sendPostedEvents(&progress);
            };
            post(kTaskListProgressEvent, 0, -1);
            post(kTaskListProgressEvent, 1, 0);
            post(kTaskListResultEvent, 0, 0);
            post(kTaskListProgressEvent, 1, 1);
            QTimerEvent tick(CTaskListDlg::kSpinnerTimerId);
            QCoreApplication::sendEvent(&progress, &tick);
            SavePicture(progress, folder + QStringLiteral("/171-progress-running") + suffix);
            post(kTaskListResultEvent, 0, 1);
            post(kTaskListProgressEvent, 1, 2);
            post(kTaskListResultEvent, 1, 2);
            post(kTaskListResultEvent, 2, -1);
            SavePicture(progress, folder + QStringLiteral("/171-progress-finished") + suffix);
        }

        {
            CChooseCertificateDlg chooser(scenario.model->ChangeCandidates(0),
                                          scenario.model->RowChoice(0));
            SavePicture(chooser, folder + QStringLiteral("/change-chooser") + suffix);
        }

        {
            const std::optional<CertificateDetails> details =
                ReadCertificateDetails(TestSupport::ToDer(scenario.firstRenewal));
            ASSERT_TRUE(details);
            CCertificateViewDlg viewer(*details);
            SavePicture(viewer, folder + QStringLiteral("/103-viewer") + suffix);
            viewer.pages()->setCurrentIndex(1);
            SavePicture(viewer, folder + QStringLiteral("/103-viewer-details") + suffix);
        }
    }
    VtrCommon::SetLanguage(Language::English);
}

}  // namespace
