// Writes a picture of every dialog in both languages to <build>/ui-screenshots/ so that
// the layouts can be looked at. Nothing is asserted about the pictures.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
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

// The widget is shown without a modal loop, so the test keeps control. Pending events are
// processed before the grab, so that layout and painting requested by show() are done. Hiding it
// afterwards lets the caller change the widget and pass it in again for a second picture.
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
    // The table holds factories, not finished dialogs, because each dialog has to be built after
    // SetLanguage to get its texts in that language. The same goes for LoadString(442) below:
    // inside the lambda it is looked up once per language.
    const std::vector<std::pair<QString, Factory>> dialogs = {
        {QStringLiteral("102-store-choice"), [] { return std::make_unique<CCertRefreshDlg>(); }},
        {QStringLiteral("100-about"), [] { return std::make_unique<CAboutDlg>(); }},
        {QStringLiteral("130-pin"), [] { return std::make_unique<CPINDlg>(4, 8); }},
        {QStringLiteral("131-slot"),
         [] {
             return std::make_unique<CSelectSlotDescriptionDlg>(
                 std::vector<std::string>{"Alice's card — Generic USB Smart Card Reader 00 00",
                                          "CertRefresh Test — SoftHSM slot ID 0x2"});
         }},
        {QStringLiteral("131-store-chooser"),
         [] {
             return std::make_unique<CSelectSlotDescriptionDlg>(
                 std::vector<std::string>{VtrCommon::LoadString(442), "Firefox — default-release",
                                          "Firefox (Snap) — default",
                                          "Thunderbird — default-release"},
                 nullptr, CSelectSlotDescriptionDlg::Purpose::Store);
         }},
        {QStringLiteral("159-password"),
         [] { return std::make_unique<CPasswordDialog>("/home/user/alice.p12"); }},
        {QStringLiteral("129-result"),
         [] {
             // Three rows with only row 1 failed put both outcomes into one picture, and the
             // non-empty path adds a new file to the report.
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
            // The entry "130-pin" ends up as 130-pin-en.png and 130-pin-hu.png.
            SavePicture(*dialog, folder + u'/' + name + u'-' + suffix + QStringLiteral(".png"));
        }
    }
    // The language outlives this test, so English is put back for the tests that run after it in
    // the same process.
    VtrCommon::SetLanguage(Language::English);
}

// The dialog with its list opened below it, so that every entry shows in one picture.
void SaveWithListOpen(QWidget& dialog, QComboBox& combo, const QString& path) {
    dialog.show();
    QCoreApplication::processEvents();
    // Grabbed before the popup opens, so that this half of the picture shows the combo box closed.
    const QPixmap closed = dialog.grab();
    combo.showPopup();
    QCoreApplication::processEvents();
    // The open list is a top-level window of its own and would be absent from a grab of the
    // dialog, so it is grabbed separately through the view's window.
    const QPixmap list = combo.view()->window()->grab();
    combo.hidePopup();
    dialog.hide();
    // The lower left corner of the combo box in the dialog's coordinates, which is where the list
    // is drawn. The mapping needs only the geometry, and that is kept after hide().
    const QPoint below = combo.mapTo(&dialog, QPoint(0, combo.height()));
    // Large enough for both parts. With a dialog of 300x100, the corner at (20, 60) and a list of
    // 320x90, the picture is max(300, 340) = 340 wide and max(100, 150) = 150 high.
    QImage picture(std::max(closed.width(), below.x() + list.width()),
                   std::max(closed.height(), below.y() + list.height()), QImage::Format_ARGB32);
    // A new QImage has undefined pixels, and the two pixmaps need not cover all of it.
    picture.fill(Qt::white);
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, closed);
    painter.drawPixmap(below, list);
    // Painting has to be finished before the image is saved.
    painter.end();
    picture.save(path);
}

// The store choice and the chooser of the personal certificate store with their lists open.
TEST(Screenshots, StoreListsInBothLanguages) {
    const QString folder = QStringLiteral(CERTREFRESH_BINARY_DIR "/ui-screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const Language language : {Language::English, Language::Hungarian}) {
        VtrCommon::SetLanguage(language);
        const QString suffix =
            language == Language::English ? QStringLiteral("-en.png") : QStringLiteral("-hu.png");
        // All three dialogs are built anew in each pass, after the language was set.
        CCertRefreshDlg choice;
        SaveWithListOpen(choice, *choice.storeCombo(),
                         folder + QStringLiteral("/store-choice") + suffix);
        CSelectSlotDescriptionDlg chooser(
            {VtrCommon::LoadString(442), "Firefox — default-release", "Firefox (Snap) — default",
             "Thunderbird — default-release"},
            nullptr, CSelectSlotDescriptionDlg::Purpose::Store);
        SaveWithListOpen(chooser, *chooser.slotCombo(),
                         folder + QStringLiteral("/store-chooser") + suffix);
        CSelectSlotDescriptionDlg readers({"Alice's card — Generic USB Smart Card Reader 00 00",
                                           "CertRefresh Test — SoftHSM slot ID 0x2"});
        SaveWithListOpen(readers, *readers.slotCombo(),
                         folder + QStringLiteral("/slot-chooser") + suffix);
    }
    VtrCommon::SetLanguage(Language::English);
}

TEST(Screenshots, IconSheet) {
    const QString folder = QStringLiteral(CERTREFRESH_BINARY_DIR "/ui-screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The sheet is 448x256. The large icon fills the left 256 pixels, and the three columns start
    // at x = 264, 312 and 360, so the last 32-pixel icon ends at 392.
    QImage sheet(256 + 4 * 48, 256, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    painter.drawPixmap(0, 0, ResourcePixmap(kIconApplication, 256));
    int x = 264;
    for (const int number : {kIconDone, kIconFailed, kIconNotRun}) {
        // Within a column the icons cover y = 8 to 24, 32 to 64 and 72 to 88, so none overlaps
        // another.
        painter.drawPixmap(x, 8, ResourcePixmap(number, 16));
        painter.drawPixmap(x, 32, ResourcePixmap(number, 32));
        // The small application icon is the same in each column; unlike the others it is taken
        // from ResourceIcon, which shows what the QIcon gives at 16x16.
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
        // Declared outside the inner blocks so that the model outlives the dialogs built on it,
        // and made afresh for each language.
        CardScenario scenario;

        {
            // At the size it opens with, then with the advanced view (the dialog widens for
            // its columns).
            CRenewCertificatesDlg renew(*scenario.model, {});
            SavePicture(renew, folder + QStringLiteral("/170-renew-card") + suffix);
            // SavePicture has hidden the dialog by now, but click() works on a hidden check box
            // too. The next SavePicture shows the same dialog again with the advanced view on.
            renew.advancedViewBox()->click();
            SavePicture(renew, folder + QStringLiteral("/170-renew-card-advanced") + suffix);
        }

        {
            const std::vector<std::string> tasks =
                BuildCardTaskTexts(BuildCardOperations(*scenario.model));
            CTaskListDlg progress(QString::fromStdString(VtrCommon::LoadString(297)), tasks);
            progress.show();
            // postEvent takes ownership of the event, hence the new without a delete.
            // sendPostedEvents delivers it at once, so each call has taken effect before the next
            // one and the pictures don't depend on timing.
            const auto post = [&progress](QEvent::Type type, long wParam, long lParam) {
                QCoreApplication::postEvent(&progress, new TaskListEvent(type, wParam, lParam));
                QCoreApplication::sendPostedEvents(&progress);
            };
            // The events play a run by hand, with lParam -1 at its start and end and the task
            // indexes 0, 1 and 2 between. At the first picture task 0 has its result, while task 1
            // has had only its progress event.
            post(kTaskListProgressEvent, 0, -1);
            post(kTaskListProgressEvent, 1, 0);
            post(kTaskListResultEvent, 0, 0);
            post(kTaskListProgressEvent, 1, 1);
            // One timer tick is sent by hand instead of waiting for a real timer. sendEvent is
            // synchronous and does not take ownership, so the event can live on the stack.
            QTimerEvent tick(CTaskListDlg::kSpinnerTimerId);
            QCoreApplication::sendEvent(&progress, &tick);
            SavePicture(progress, folder + QStringLiteral("/171-progress-running") + suffix);
            post(kTaskListResultEvent, 0, 1);
            post(kTaskListProgressEvent, 1, 2);
            // Tasks 0 and 1 got the result 0 and this one gets 1, so the finished picture shows
            // two different results.
            post(kTaskListResultEvent, 1, 2);
            post(kTaskListResultEvent, 2, -1);
            SavePicture(progress, folder + QStringLiteral("/171-progress-finished") + suffix);
        }

        {
            // Both arguments are for row 0: the certificates it could be changed to and its
            // present choice.
            CChooseCertificateDlg chooser(scenario.model->ChangeCandidates(0),
                                          scenario.model->RowChoice(0));
            SavePicture(chooser, folder + QStringLiteral("/change-chooser") + suffix);
        }

        {
            const std::optional<CertificateDetails> details =
                ReadCertificateDetails(TestSupport::ToDer(scenario.firstRenewal));
            // The details are dereferenced below, so the test stops here if the certificate could
            // not be read.
            ASSERT_TRUE(details);
            CCertificateViewDlg viewer(*details);
            SavePicture(viewer, folder + QStringLiteral("/103-viewer") + suffix);
            // Pages count from 0, so this is the second one; the picture before it shows the page
            // the viewer opens with.
            viewer.pages()->setCurrentIndex(1);
            SavePicture(viewer, folder + QStringLiteral("/103-viewer-details") + suffix);
        }
    }
    VtrCommon::SetLanguage(Language::English);
}

}  // namespace
