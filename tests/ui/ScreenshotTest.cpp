// Writes a picture of every dialog in both languages to <build>/ui-screenshots/ so that
// the layouts can be looked at. Nothing is asserted about the pictures.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include <functional>
#include <memory>

#include "SampleReports.h"
#include "common/StringTable.h"
#include "ui/CAboutDlg.h"
#include "ui/CCertRefreshDlg.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/CPINDlg.h"
#include "ui/CPasswordDialog.h"
#include "ui/CSelectSlotDescriptionDlg.h"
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

}  // namespace
