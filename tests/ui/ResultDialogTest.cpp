/*
 * Checks the renewal result dialog in English and Hungarian: the rows and icons of its list, the
 * texts and new file path below it, resizing, keyboard use and saving the report as text. Most
 * tests build the dialog from a sample report and compare its widgets with that report's fields;
 * one starts from certificates and fingerprint maps. Where further dialogs open, ModalDriver steps
 * are queued first, because exec() and OnSave() block while the steps act on one dialog after
 * another. The fixture resets the language and the message box handler, which outlive a single
 * test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <iterator>

#include "DesktopTestKit.h"
#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "SampleReports.h"
#include "TestCertificates.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "platform/SystemError.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/DialogUnits.h"
#include "ui/MessageBoxes.h"

namespace {

using VtrCommon::Language;

// Binary mode keeps carriage returns as they are in the file, which the CR LF comparison depends
// on. A file that cannot be opened reads as an empty string, so the comparison fails instead of
// the helper.
std::string ReadFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The marker tells a cell without an item from one with empty text; the fourth column of a failed
// row, for instance, must hold an item whose text is empty.
QString Cell(const QTableWidget& list, int row, int column) {
    const QTableWidgetItem* item = list.item(row, column);
    return item == nullptr ? QStringLiteral("<none>") : item->text();
}

// Every column needs a header item, even one without a caption like the first, because the pointer
// is used unchecked.
QStringList Headers(const QTableWidget& list) {
    QStringList headers;
    for (int column = 0; column < list.columnCount(); ++column) {
        headers.append(list.horizontalHeaderItem(column)->text());
    }
    return headers;
}

// QImage comparison also fails when the pixel formats differ, so both sides are brought to one
// format and only the picture decides. Both are rendered for 16 by 16, the icon size the list
// uses.
bool SameImage(const QIcon& icon, const QIcon& expected) {
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32) ==
           expected.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

class ResultDialogTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    void TearDown() override {
        // One test installs a handler and some switch the language; resetting both here also
        // covers a test that ends early on a failed assertion.
        SetMessageBoxHandler(nullptr);
        VtrCommon::SetLanguage(Language::English);
    }
    QTemporaryDir dir_;
};

TEST_F(ResultDialogTest, DoneAndFailedRowsShowTheirIconsAndColumns) {
    const ResultReport report = SampleReport(3, {1});
    CCertRefreshResultDlg dialog(report);
    const QTableWidget& list = *dialog.resultList();
    ASSERT_EQ(list.rowCount(), 3);
    ASSERT_EQ(list.columnCount(), 5);
    EXPECT_EQ(Headers(list), (QStringList{QString(), QStringLiteral("Old certificate"),
                                          QStringLiteral("Fingerprint of old certificate"),
                                          QStringLiteral("New certificate"),
                                          QStringLiteral("Fingerprint of new certificate")}));
    EXPECT_TRUE(list.showGrid());
    EXPECT_EQ(list.iconSize(), QSize(16, 16));
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        // SampleReport(3, {1}) marks the row with index 1 as failed, so rows 0 and 2 are done.
        const bool done = row != 1;
        const QTableWidgetItem* state = list.item(row, 0);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->text(), QString());
        // The state has no text: it is kept as a number under the user role, 0 for done and 1 for
        // failed. The same number picks the icon from the image list, so its order must stay
        // check, then cross.
        EXPECT_EQ(state->data(Qt::UserRole).toInt(), done ? 0 : 1);
        EXPECT_TRUE(SameImage(state->icon(), dialog.imageList().icon(done ? 0 : 1)));
        EXPECT_EQ(Cell(list, row, 1), QString::fromStdString(report.rows[row].oldDescription));
        EXPECT_EQ(Cell(list, row, 2), QString::fromStdString(FakeFingerprint('o', row)));
        // A failed row says "failed" where the new certificate would be.
        EXPECT_EQ(Cell(list, row, 3), done ? QString::fromStdString(report.rows[row].newDescription)
                                           : QStringLiteral("failed"));
        // A failed row has no new certificate and therefore leaves the fingerprint cell empty,
        // while the column before it carries the word "failed".
        EXPECT_EQ(Cell(list, row, 4),
                  done ? QString::fromStdString(FakeFingerprint('n', row)) : QString());
    }
    // Its place and reason are shown in full below the list, without hovering.
    dialog.show();
    // isVisible() is true for a child only once its window is shown, so this check has to come
    // after show().
    EXPECT_TRUE(dialog.failureReasons()->isVisible());
    // The text is put together from the row's description, old fingerprint, place and reason. The
    // file name appears twice, once as the place and once inside the reason.
    EXPECT_EQ(dialog.failureReasons()->text().toStdString(),
              "Failed: Signing certificate - Subject: User 1 (" + FakeFingerprint('o', 1) +
                  ") in the new file " + SampleFailedFile(1) + ": the file " + SampleFailedFile(1) +
                  " already exists and does not hold the renewed certificate; it was left as it "
                  "is");
    dialog.hide();
    // The image list holds the check and the cross.
    EXPECT_TRUE(SameImage(dialog.imageList().icon(0), QIcon(ResourcePixmap(kIconDone, 16))));
    EXPECT_TRUE(SameImage(dialog.imageList().icon(1), QIcon(ResourcePixmap(kIconFailed, 16))));
}

TEST_F(ResultDialogTest, RowsComeFromTheRenewalRecords) {
    const X509Ptr oldCertificate = MakeTestCertificate("Árvíztűrő Tükörfúrógép");
    const X509Ptr newCertificate = MakeTestCertificate("Árvíztűrő Tükörfúrógép 2");
    // The dialog has to follow two steps: from the old certificate's fingerprint to the new one
    // through the renewed map, then from that fingerprint to the certificate in this map. Both
    // certificates stay owned by the test for as long as the dialog exists.
    const NewCertificateMap newCertificates = BuildFingerprintMap({newCertificate.get()});
    const std::map<std::string, std::string> renewed{
        {GetCertificateFingerprint(oldCertificate.get()),
         GetCertificateFingerprint(newCertificate.get())}};
    CCertRefreshResultDlg dialog(newCertificates, {oldCertificate.get()}, renewed, "",
                                 &DescribeTestCertificate);
    const QTableWidget& list = *dialog.resultList();
    ASSERT_EQ(list.rowCount(), 1);
    EXPECT_EQ(list.item(0, 0)->data(Qt::UserRole).toInt(), 0);
    // The descriptions come from the callback passed in, and the accented names check that UTF-8
    // text reaches the cells undamaged.
    EXPECT_EQ(Cell(list, 0, 1), QString::fromUtf8("Test certificate: Árvíztűrő Tükörfúrógép"));
    EXPECT_EQ(Cell(list, 0, 3), QString::fromUtf8("Test certificate: Árvíztűrő Tükörfúrógép 2"));
    EXPECT_EQ(Cell(list, 0, 4),
              QString::fromStdString(GetCertificateFingerprint(newCertificate.get())));
}

// A renewal found already in its place is a done row that says so below the list, and the
// report's "Result" says the same, in each language.
TEST_F(ResultDialogTest, ARenewalAlreadyThereIsToldBelowTheList) {
    ResultReport report = SampleReport(2, {});
    // The reference points into the report's own rows, so the changes below reach the dialog
    // through the report. It holds as long as no row is added or removed.
    ResultReportRow& there = report.rows[1];
    there.alreadyThere = true;
    there.place = ChangePlace::NewFile;
    there.where = "/home/user/user_20281214.p12";
    const std::string oldFp = FakeFingerprint('o', 1);
    const std::string newFp = FakeFingerprint('n', 1);
    const struct {
        Language language;
        std::string shown;
        std::string result;
    } cases[] = {
        {Language::English,
         "Already there: Signing certificate - Subject: User 1 (" + oldFp + "), new certificate " +
             newFp + " in the new file /home/user/user_20281214.p12",
         "already there: the renewed certificate was already in the new file "
         "/home/user/user_20281214.p12"},
        {Language::Hungarian,
         "Már megvolt: Signing certificate - Subject: User 1 (" + oldFp + "), az új tanúsítvány (" +
             newFp + ") helye: az új fájl (/home/user/user_20281214.p12)",
         "már megvolt: a megújított tanúsítvány már korábban bekerült, hely: az új fájl "
         "(/home/user/user_20281214.p12)"},
    };
    for (const auto& c : cases) {
        // The language is switched before the dialog is built and stays set until its report lines
        // have been read, since both texts are compared in that language.
        VtrCommon::SetLanguage(c.language);
        CCertRefreshResultDlg dialog(report);
        // A renewal that was already there counts as done: the state is 0, not 1, although the row
        // has a text below the list.
        EXPECT_EQ(dialog.resultList()->item(1, 0)->data(Qt::UserRole).toInt(), 0);  // done
        dialog.show();
        EXPECT_TRUE(dialog.failureReasons()->isVisible());
        EXPECT_EQ(dialog.failureReasons()->text().toStdString(), c.shown);
        dialog.hide();
        const std::vector<std::string> lines = dialog.ReportLines();
        ASSERT_FALSE(lines.empty());
        // The changed row is the last one and no new file path follows it, so its result is the
        // last line of the report.
        EXPECT_EQ(lines.back(), c.result);
    }
}

TEST_F(ResultDialogTest, HungarianCaptionHeadersAndButtons) {
    VtrCommon::SetLanguage(Language::Hungarian);
    CCertRefreshResultDlg dialog(SampleReport(2, {1}), nullptr);
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Eredmény"));
    EXPECT_EQ(Cell(*dialog.resultList(), 1, 3), QString::fromUtf8("sikertelen"));
    // Only the dialog's own wording is translated. The description "Signing certificate - Subject:
    // User 1" is data from the report and stays as it was given.
    EXPECT_EQ(dialog.failureReasons()->text().toStdString(),
              "Sikertelen: Signing certificate - Subject: User 1 (" + FakeFingerprint('o', 1) +
                  "), hely: az új fájl (" + SampleFailedFile(1) + "), ok: a(z) " +
                  SampleFailedFile(1) +
                  " fájl már létezik, és nem a megújított tanúsítványt tartalmazza; "
                  "változatlanul maradt");
    EXPECT_EQ(Headers(*dialog.resultList())[1], QString::fromUtf8("Régi tanúsítvány"));
    EXPECT_EQ(Headers(*dialog.resultList())[4], QString::fromUtf8("Új tanúsítvány ujjlenyomata"));
    EXPECT_EQ(ShownText(dialog.printButton()->text()), QString::fromUtf8("Nyomtatás"));
    EXPECT_EQ(ShownText(dialog.saveButton()->text()), QString::fromUtf8("Mentés"));
    EXPECT_EQ(ShownText(dialog.closeButton()->text()), QString::fromUtf8("Bezárás"));
    EXPECT_EQ(ShownText(dialog.pfxPathLabel()->text()), QString::fromUtf8("Új PFX, P12 fájl:"));
}

// A run over every store that wrote two new files shows both, and its report names both.
TEST_F(ResultDialogTest, EveryNewPfxFileOfTheRunIsShown) {
    ResultReport report = SampleReport(2, {});
    report.newFiles = {"/home/user/a/alice_20281214.p12", "/home/user/b/alice_20281214.p12"};
    CCertRefreshResultDlg dialog(report);
    dialog.show();
    EXPECT_TRUE(dialog.pfxPathEdit()->isVisible());
    // The single field shows the paths in report order, joined with a semicolon and a blank.
    EXPECT_EQ(dialog.pfxPathEdit()->text(),
              QStringLiteral("/home/user/a/alice_20281214.p12; /home/user/b/alice_20281214.p12"));
    const std::vector<std::string> lines = dialog.ReportLines();
    // Each new file adds a heading and its path, so two files make the last 2 * 2 = 4 lines. The
    // size check keeps end() - 4 inside the vector.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"New PFX, P12 file", report.newFiles[0],
                                        "New PFX, P12 file", report.newFiles[1]}));
}

TEST_F(ResultDialogTest, NewPfxPathIsShownOnlyWhenOneWasWritten) {
    struct Case {
        std::string path;
        bool shown;
    };
    // Without a path, both label and field must be hidden and disabled; with one, both are shown
    // and enabled. The field is read-only either way.
    for (const Case& c : {Case{"", false}, Case{"/home/user/alice_new.pfx", true}}) {
        SCOPED_TRACE(c.path);
        CCertRefreshResultDlg dialog(SampleReport(1, {}, c.path));
        dialog.show();
        EXPECT_EQ(dialog.pfxPathLabel()->isVisible(), c.shown);
        EXPECT_EQ(dialog.pfxPathEdit()->isVisible(), c.shown);
        EXPECT_EQ(dialog.pfxPathLabel()->isEnabled(), c.shown);
        EXPECT_EQ(dialog.pfxPathEdit()->isEnabled(), c.shown);
        EXPECT_TRUE(dialog.pfxPathEdit()->isReadOnly());
        EXPECT_EQ(dialog.pfxPathEdit()->text(), QString::fromStdString(c.path));
        // Nothing failed: no reasons below the list.
        EXPECT_FALSE(dialog.failureReasons()->isVisible());
        const std::vector<std::string> lines = dialog.ReportLines();
        // The last report line equals the path only when there is one. For the empty path the
        // comparison must be false, which also shows that the report does not end in an empty
        // line.
        EXPECT_EQ(lines.back() == c.path, c.shown);
        dialog.hide();
    }
}

TEST_F(ResultDialogTest, GrowingMovesTheButtonsAndCannotShrinkBelowTheInitialSize) {
    CCertRefreshResultDlg dialog(SampleReport(2, {}, "/tmp/new.pfx"));
    const DialogUnits units(dialog.font());
    const QSize initial = dialog.initialSize();
    // The design size is given in dialog units, which depend on the font, so it is converted with
    // the dialog's own font. It is a lower bound: the dialog may start larger.
    EXPECT_GE(initial.width(), units.X(309));
    EXPECT_GE(initial.height(), units.Y(176));
    EXPECT_EQ(dialog.minimumSize(), initial);
    dialog.show();
    // Pending events are handled so that the geometries read below are those of the laid-out
    // window. The size must equal the initial one, as the later differences are measured from it.
    QCoreApplication::processEvents();
    ASSERT_EQ(dialog.size(), initial);

    const QRect list = dialog.resultList()->geometry();
    const QRect label = dialog.pfxPathLabel()->geometry();
    const QRect edit = dialog.pfxPathEdit()->geometry();
    const QRect print = dialog.printButton()->geometry();
    const QRect save = dialog.saveButton()->geometry();
    const QRect close = dialog.closeButton()->geometry();

    // Two different amounts make a mix-up of the axes visible. The list grows by both; the label,
    // Print and Save only move down by 90; the path field moves down and widens by 120; Close
    // moves by both and so keeps to the lower right corner.
    const int dx = 120, dy = 90;
    dialog.resize(initial + QSize(dx, dy));
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.resultList()->geometry(), list.adjusted(0, 0, dx, dy));
    EXPECT_EQ(dialog.pfxPathLabel()->geometry(), label.translated(0, dy));
    EXPECT_EQ(dialog.pfxPathEdit()->geometry(), edit.translated(0, dy).adjusted(0, 0, dx, 0));
    EXPECT_EQ(dialog.printButton()->geometry(), print.translated(0, dy));
    EXPECT_EQ(dialog.saveButton()->geometry(), save.translated(0, dy));
    EXPECT_EQ(dialog.closeButton()->geometry(), close.translated(dx, dy));

    // The request is 50 pixels smaller each way than the minimum size, so Qt keeps the window at
    // the minimum, which is the initial size.
    dialog.resize(initial - QSize(50, 50));
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.size(), initial);
    dialog.hide();
}

TEST_F(ResultDialogTest, SaveWritesUtf8WithCrLfThroughTheSaveDialog) {
    VtrCommon::SetLanguage(Language::Hungarian);
    CCertRefreshResultDlg dialog(SampleReport(2, {1}, "/home/user/új.pfx"));
    // The name is typed without an extension on purpose: the default suffix has to turn "report"
    // into "report.txt", the file read at the end.
    const QString typed = dir_.filePath(QStringLiteral("report"));
    QStringList filters;
    QString suggested, suffix;
    ModalDriver driver;
    driver.Then<CCertRefreshResultDlg>([](CCertRefreshResultDlg& d) { d.saveButton()->click(); })
        .Then<QFileDialog>([&](QFileDialog& files) {
            filters = files.nameFilters();
            suffix = files.defaultSuffix();
            EXPECT_EQ(files.acceptMode(), QFileDialog::AcceptSave);
            EXPECT_FALSE(files.testOption(QFileDialog::DontConfirmOverwrite));
            auto* name = files.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            suggested = name->text();
            name->setText(typed);
            // accept() is protected in QFileDialog but public in QDialog. The cast makes the call
            // possible, and as the function is virtual the file dialog's own version still runs.
            static_cast<QDialog&>(files).accept();  // QFileDialog's own accept()
        })
        .Then<CCertRefreshResultDlg>([](CCertRefreshResultDlg& d) { d.closeButton()->click(); });
    // The Close button ends the dialog as rejected, even though the report was saved before.
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(driver.AllStepsRan());

    EXPECT_EQ(suggested, QStringLiteral("veltrano_certificate_renewal"));
    EXPECT_EQ(suffix, QStringLiteral("txt"));
    EXPECT_EQ(filters, (QStringList{QString::fromUtf8("Szöveg fájlok (*.txt)"),
                                    QString::fromUtf8("Minden fájl (*)")}));
    // Every line ends in CR LF, the last one too. The done row has no result section; the failed
    // row keeps both headings for the new certificate, each followed by an empty line, and then
    // gives place and reason under "Eredmény". One separator stands between the rows, and the new
    // file comes last.
    const std::string expected =
        "Régi tanúsítvány\r\nSigning certificate - Subject: User 0\r\n"
        "Régi tanúsítvány ujjlenyomata\r\n" +
        FakeFingerprint('o', 0) +
        "\r\n"
        "Új tanúsítvány\r\nSigning certificate - Subject: User 0\r\n"
        "Új tanúsítvány ujjlenyomata\r\n" +
        FakeFingerprint('n', 0) +
        "\r\n"
        "----------------\r\n"
        "Régi tanúsítvány\r\nSigning certificate - Subject: User 1\r\n"
        "Régi tanúsítvány ujjlenyomata\r\n" +
        FakeFingerprint('o', 1) +
        "\r\n"
        "Új tanúsítvány\r\n\r\n"
        "Új tanúsítvány ujjlenyomata\r\n\r\n"
        "Eredmény\r\nsikertelen, hely: az új fájl (" +
        SampleFailedFile(1) + "), ok: a(z) " + SampleFailedFile(1) +
        " fájl már létezik, és nem a megújított tanúsítványt tartalmazza; változatlanul "
        "maradt\r\n"
        "Új PFX, P12 fájl\r\n/home/user/új.pfx\r\n";
    EXPECT_EQ(ReadFile(typed + QStringLiteral(".txt")), expected);
}

TEST_F(ResultDialogTest, SavingOverAFileAsksFirstThenReplacesIt) {
    const QString path = dir_.filePath(QStringLiteral("existing.txt"));
    {
        // The inner block closes the stream, so the old content is on disk before the dialog
        // saves. If any of these characters outlived the save, the exact comparison at the end
        // would fail.
        std::ofstream old(path.toStdString(), std::ios::binary);
        old << std::string(1000, 'x');
    }
    CCertRefreshResultDlg dialog(SampleReport(1));
    QString question;
    ModalDriver driver;
    driver.Then<CCertRefreshResultDlg>([](CCertRefreshResultDlg& d) { d.saveButton()->click(); })
        .Then<QFileDialog>([&path](QFileDialog& files) {
            files.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
            static_cast<QDialog&>(files).accept();  // QFileDialog's own accept()
        })
        .Then<QMessageBox>([&question](QMessageBox& box) {
            question = box.text();
            box.button(QMessageBox::Yes)->click();
        })
        .Then<CCertRefreshResultDlg>([](CCertRefreshResultDlg& d) { d.reject(); });
    dialog.exec();
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_TRUE(question.contains(QStringLiteral("existing.txt"))) << question.toStdString();
    // The expected text is built from the dialog's own lines, so this test is about replacing the
    // file; the exact wording is checked in the test before.
    EXPECT_EQ(ReadFile(path), ResultReportFileText(dialog.ReportLines()));
}

// Saves to a path chosen by the test instead of asking.
class SaveToPathDlg : public CCertRefreshResultDlg {
  public:
    SaveToPathDlg(ResultReport report, QString path)
        : CCertRefreshResultDlg(std::move(report)), path_(std::move(path)) {}

  protected:
    // Replacing this one virtual function lets OnSave() run with a fixed path, so no file dialog
    // has to be scripted and a path in a directory that does not exist can be used.
    QString ChooseSaveFileName() override { return path_; }

  private:
    QString path_;
};

TEST_F(ResultDialogTest, FileThatCannotBeWrittenIsReportedInAMessageBox) {
    // With the handler installed the error appears as a real QMessageBox, which the driver can
    // find, read and close. TearDown() takes the handler out again.
    InstallMessageBoxHandler();
    // The directory "missing" is never created, so opening the file fails with ENOENT, and the
    // message must be the system's text for that error.
    SaveToPathDlg dialog(SampleReport(1), dir_.filePath(QStringLiteral("missing/report.txt")));
    dialog.show();
    QString shown;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    ModalDriver driver;
    driver.Then<QMessageBox>([&](QMessageBox& box) {
        shown = box.text();
        icon = box.icon();
        box.accept();
    });
    // The dialog is shown without exec() and OnSave() is called directly, so the message box is
    // the only thing that blocks, and the step queued above closes it. The result dialog must
    // still be open after the failure.
    dialog.OnSave();
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(shown.toStdString(), GetSystemErrorText(ENOENT));
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_TRUE(dialog.isVisible());
    dialog.hide();
}

}  // namespace

// From the keyboard: Tab goes from the list to every button and back, never around inside
// the list; Ctrl+S saves.
TEST_F(ResultDialogTest, TabWalksEveryControlAndCtrlSSaves) {
    const QString path = dir_.filePath(QStringLiteral("keyboard.txt"));
    CCertRefreshResultDlg dialog(SampleReport(3, {}, "/tmp/new.pfx"));
    QStringList chain;
    ModalDriver driver;
    driver
        .Then<CCertRefreshResultDlg>([&chain](CCertRefreshResultDlg& d) {
            d.resultList()->setFocus();
            // The name of the focused widget is noted before each Tab, starting with the list.
            // Eight notes are more than one round of the five controls expected below, so the way
            // back to the list is seen as well.
            for (int step = 0; step < 8; ++step) {
                QWidget* focus = QApplication::focusWidget();
                chain.append(focus != nullptr ? focus->objectName() : QStringLiteral("<none>"));
                QTest::keyClick(focus != nullptr ? focus : &d, Qt::Key_Tab);
            }
            // The shortcut goes to the dialog itself and not to the focused control, and must open
            // the same file dialog as the Save button.
            QTest::keyClick(&d, Qt::Key_S, Qt::ControlModifier);
        })
        .Then<QFileDialog>([&path](QFileDialog& files) {
            files.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
            static_cast<QDialog&>(files).accept();  // QFileDialog's own accept()
        })
        .Then<CCertRefreshResultDlg>([](CCertRefreshResultDlg& d) { d.reject(); });
    dialog.exec();
    EXPECT_TRUE(driver.AllStepsRan());
    for (const char* name :
         {"resultList", "pfxPathEdit", "printButton", "saveButton", "closeButton"}) {
        EXPECT_TRUE(chain.contains(QString::fromLatin1(name)))
            << name << " " << chain.join(',').toStdString();
    }
    // In a round of five controls the list is noted at steps 0 and 5, so twice at most in eight
    // steps. A higher count would mean that Tab moves from cell to cell and stays inside the list.
    EXPECT_LE(chain.count(QStringLiteral("resultList")), 2) << chain.join(',').toStdString();
    EXPECT_EQ(ReadFile(path), ResultReportFileText(dialog.ReportLines()));
}
