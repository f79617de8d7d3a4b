// The dialogs at the size they open with: every column's heading and content whole, within
// the screen, in both languages; links that work from the keyboard; and how the desktop
// application starts (its arguments, no display, Qt's own texts in Hungarian).
#include <fstream>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <functional>
#include <memory>

#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "RenewScenario.h"
#include "SampleReports.h"
#include "common/StringTable.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "ui/CCertRefreshApp.h"
#include "ui/CCertRefreshDlg.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/CCertificateViewDlg.h"
#include "ui/CChooseCertificateDlg.h"
#include "ui/CLinkListCtrl.h"
#include "ui/CRenewCertificatesDlg.h"
#include "ui/DesktopStartup.h"

namespace {

using ProposalTest::Fingerprint;
using VtrCommon::Language;

constexpr Language kLanguages[] = {Language::English, Language::Hungarian};

const char* Name(Language language) {
    return language == Language::English ? "English" : "Hungarian";
}

// Every visible column of `list` shows its heading and its widest cell whole, inside the
// viewport, with no horizontal scrolling; every row is inside the viewport too.
void ExpectEveryColumnWhole(QTableView& list) {
    QHeaderView& header = *list.horizontalHeader();
    EXPECT_FALSE(list.horizontalScrollBar()->isVisible());
    int shown = 0;
    for (int column = 0; column < header.count(); ++column) {
        if (header.isSectionHidden(column)) continue;
        ++shown;
        SCOPED_TRACE(::testing::Message() << "column " << column);
        const int size = header.sectionSize(column);
        EXPECT_GE(size, header.sectionSizeHint(column));  // the heading
        // The widest cell (the table view keeps this hint protected; the item view has it).
        EXPECT_GE(size, static_cast<QAbstractItemView&>(list).sizeHintForColumn(column));
        const int left = header.sectionViewportPosition(column);
        EXPECT_GE(left, 0);
        EXPECT_LE(left + size, list.viewport()->width());
    }
    EXPECT_GT(shown, 0);
    EXPECT_LE(list.verticalHeader()->length(), list.viewport()->height());
}

void ExpectWithinTheScreen(const QWidget& dialog) {
    const QRect available = dialog.screen()->availableGeometry();
    EXPECT_LE(dialog.width(), available.width());
    EXPECT_LE(dialog.height(), available.height());
}

class FirstSizeTest : public ::testing::Test {
  protected:
    void SetUp() override { VtrCommon::SetLanguage(Language::English); }
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }
};

// Before, the dialog opened at its template width and hid the validity and the operation
// off to the right.
TEST_F(FirstSizeTest, RenewDialogOpensWithEveryColumnWhole) {
    for (const Language language : kLanguages) {
        SCOPED_TRACE(Name(language));
        VtrCommon::SetLanguage(language);
        CardScenario card;
        StoreScenario store;
        for (ProposalModel* model : {card.model.get(), store.model.get()}) {
            CRenewCertificatesDlg dialog(*model, {});
            dialog.show();
            QCoreApplication::processEvents();
            EXPECT_EQ(dialog.size(), dialog.initialSize());
            ExpectEveryColumnWhole(*dialog.list());
            ExpectWithinTheScreen(dialog);
            // The advanced view's columns fit as well: the dialog widens for them.
            dialog.advancedViewBox()->click();
            QCoreApplication::processEvents();
            ExpectEveryColumnWhole(*dialog.list());
            ExpectWithinTheScreen(dialog);
            dialog.hide();
        }
    }
}

TEST_F(FirstSizeTest, ResultDialogOpensWithEveryColumnWhole) {
    for (const Language language : kLanguages) {
        SCOPED_TRACE(Name(language));
        VtrCommon::SetLanguage(language);
        for (const std::string& newFile : {std::string(), std::string("/home/user/a.p12")}) {
            CCertRefreshResultDlg dialog(SampleReport(3, {1}, newFile));
            dialog.show();
            QCoreApplication::processEvents();
            EXPECT_EQ(dialog.size(), dialog.initialSize());
            ExpectEveryColumnWhole(*dialog.findChild<QTableWidget*>(QStringLiteral("resultList")));
            ExpectWithinTheScreen(dialog);
            dialog.hide();
        }
    }
}

// Content wider and taller than the screen: the dialog opens at the screen's size and the
// list scrolls, instead of a window larger than the screen.
TEST_F(FirstSizeTest, ContentLargerThanTheScreenOpensAtTheScreensSize) {
    ResultReport report;
    for (int row = 0; row < 200; ++row) {
        report.rows.push_back({true, "Certificate - Subject: " + std::string(300, 'W'),
                               FakeFingerprint('o', row), "Certificate",
                               FakeFingerprint('n', row)});
    }
    CCertRefreshResultDlg dialog(report);
    dialog.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.size(), dialog.initialSize());
    ExpectWithinTheScreen(dialog);
    QTableWidget& list = *dialog.findChild<QTableWidget*>(QStringLiteral("resultList"));
    EXPECT_TRUE(list.horizontalScrollBar()->isVisible());
    EXPECT_TRUE(list.verticalScrollBar()->isVisible());
    dialog.hide();
}

// The chooser of "Change" shows the fingerprints whole.
TEST_F(FirstSizeTest, ChangeChooserShowsWholeFingerprints) {
    for (const Language language : kLanguages) {
        SCOPED_TRACE(Name(language));
        VtrCommon::SetLanguage(language);
        CardScenario scenario;
        CChooseCertificateDlg chooser(scenario.model->ChangeCandidates(0),
                                      scenario.model->RowChoice(0));
        chooser.show();
        QCoreApplication::processEvents();
        QTableWidget& list = *chooser.certificateList();
        ExpectEveryColumnWhole(list);
        const QFontMetrics metrics(list.font());
        for (int row = 0; row < list.rowCount(); ++row) {
            EXPECT_EQ(list.item(row, 2)->text().size(), 40);
            EXPECT_LE(metrics.horizontalAdvance(list.item(row, 2)->text()),
                      list.visualItemRect(list.item(row, 2)).width());
        }
        ExpectWithinTheScreen(chooser);
        chooser.hide();
    }
}

// Enter or Space on a link cell acts as a click on its text; Enter there does not press OK.
TEST_F(FirstSizeTest, LinksWorkFromTheKeyboard) {
    CardScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    std::vector<std::string> viewed;
    int choosers = 0;
    bool stillOpen = false;
    const auto recordViewer = [&viewed](CCertificateViewDlg& viewer) {
        viewed.push_back(viewer.field(QStringLiteral("sha1"))->text().toStdString());
        viewer.accept();
    };
    const auto press = [](CLinkListCtrl& list, int row, int column, Qt::Key key) {
        list.setFocus();
        list.setCurrentCell(row, column);
        QTest::keyClick(&list, key);
    };
    ModalDriver driver;
    driver
        .Then<CRenewCertificatesDlg>(
            [&](CRenewCertificatesDlg& shown) { press(*shown.list(), 0, 1, Qt::Key_Return); })
        .Then<CCertificateViewDlg>(recordViewer)
        .Then<CRenewCertificatesDlg>(
            [&](CRenewCertificatesDlg& shown) { press(*shown.list(), 2, 2, Qt::Key_Space); })
        .Then<CCertificateViewDlg>(recordViewer)
        .Then<CRenewCertificatesDlg>([&](CRenewCertificatesDlg& shown) {
            shown.advancedViewBox()->click();
            press(*shown.list(), 0, 7, Qt::Key_Enter);
        })
        .Then<CChooseCertificateDlg>([&](CChooseCertificateDlg& chooser) {
            ++choosers;
            chooser.reject();
        })
        .Then<CRenewCertificatesDlg>([&](CRenewCertificatesDlg& shown) {
            // Not a link: Space does not open anything, and the dialog stays.
            press(*shown.list(), 1, 1, Qt::Key_Space);
            QCoreApplication::processEvents();
            stillOpen = QApplication::activeModalWidget() == &shown;
            shown.cancelButton()->click();
        });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(viewed, (std::vector<std::string>{Fingerprint(scenario.oldCertificate.get()),
                                                Fingerprint(scenario.keyCertificate)}));
    EXPECT_EQ(choosers, 1);
    EXPECT_TRUE(stillOpen);
}

// With a Hungarian user interface Qt's own texts (file and print dialogs, standard buttons)
// are Hungarian while the application runs.
TEST_F(FirstSizeTest, QtsOwnTextsAreHungarian) {
    VtrCommon::SetLanguage(Language::Hungarian);
    const char* argv[] = {"certrefresh"};
    CCertRefreshApp app(1, argv);
    QString cancel;
    QString saveAs;
    ModalDriver driver;
    driver.Then<CCertRefreshDlg>([&](CCertRefreshDlg& dialog) {
        cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
        saveAs = QCoreApplication::translate("QFileDialog", "Save As");
        dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    });
    EXPECT_EQ(app.InitInstance(), 0);
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(cancel, QStringLiteral("M\u00e9gse"));
    EXPECT_NE(saveAs, QStringLiteral("Save As"));
    // Afterwards the English texts are back.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
}

TEST(DesktopStartup, HelpAndVersionAloneAreAnsweredEverythingElseRuns) {
    struct Case {
        std::vector<std::string> arguments;
        DesktopCommand command;
    };
    const Case cases[] = {
        {{}, DesktopCommand::Run},
        {{"/certs_from_zip_file"}, DesktopCommand::Run},
        {{"--help"}, DesktopCommand::Help},
        {{"--version"}, DesktopCommand::Version},
        {{"/certs_from_zip_file "}, DesktopCommand::Run},
        {{"/CERTS_FROM_ZIP_FILE"}, DesktopCommand::Run},
        {{"/certs_from_zip_file", "more"}, DesktopCommand::Run},
        {{"--zip"}, DesktopCommand::Run},
        {{"--help", "--version"}, DesktopCommand::Run},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseDesktopArguments(c.arguments), c.command)
            << ::testing::PrintToString(c.arguments);
    }
    EXPECT_EQ(IgnoredArgumentsEvent(""), "");
    EXPECT_EQ(IgnoredArgumentsEvent("/certs_from_zip_file"), "");
    EXPECT_EQ(IgnoredArgumentsEvent("/certs_from_zip_file more"),
              "Command line not understood, the renewed certificates come from the repository: "
              "\"/certs_from_zip_file more\"");
}

// The program itself: without a display one line and status 2 (not Qt's abort). Qt's own
// options are Qt's; any other argument starts the program (repository mode) with a warning.
TEST(DesktopStartup, NoDisplayEndsWithStatusTwoAndOtherArgumentsRun) {
    // Started through env(1), so that nothing of this process's display settings remains.
    const auto run = [](const std::vector<std::string>& settings,
                        const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {
            "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "LC_ALL=C"};
        argv.insert(argv.end(), settings.begin(), settings.end());
        argv.push_back(CERTREFRESH_DESKTOP);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return TestSupport::RunProcess(argv);
    };

    const TestSupport::ProcessResult noDisplay = run({}, {});
    EXPECT_EQ(noDisplay.signal, 0);
    EXPECT_EQ(noDisplay.exitCode, 2);
    EXPECT_EQ(noDisplay.errors,
              "certrefresh: no display to open the window on (set DISPLAY or WAYLAND_DISPLAY, or "
              "use certrefresh-cli)\n");

    const TestSupport::ProcessResult unreachable = run({"DISPLAY=:97"}, {});
    EXPECT_EQ(unreachable.signal, 0);
    EXPECT_EQ(unreachable.exitCode, 2);
    EXPECT_EQ(std::count(unreachable.errors.begin(), unreachable.errors.end(), '\n'), 1)
        << unreachable.errors;

    // The store choice stays open until timeout(1) ends the program.
    const TestSupport::TempDir folder("certrefresh-desktop-arguments");
    const std::string log = (folder.path() / "events.log").string();
    std::vector<std::string> argv = {"timeout", "3", "env", "LC_ALL=C",
                                     "CERTREFRESH_EVENT_LOG=" + log, CERTREFRESH_DESKTOP,
                                     "-platform", "offscreen", "-style", "Fusion", "-session",
                                     "1234abcd_5678", "--zip", "renewed.zip"};
    const TestSupport::ProcessResult unknown = TestSupport::RunProcess(argv);
    EXPECT_EQ(unknown.exitCode, 124) << unknown.errors;
    EXPECT_EQ(unknown.errors, "");
    std::ifstream events(log);
    const std::string text((std::istreambuf_iterator<char>(events)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(" warning Command line not understood, the renewed certificates come "
                        "from the repository: \"--zip renewed.zip\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("-session"), std::string::npos) << text;
}

}  // namespace
