/*
 * Prints result reports to PDF files and reads them back with the pdftotext program, comparing
 * text and positions with the report's own lines. Most tests call PrintReportLines through
 * PrintToPdf; the last two go through the result dialog and a scripted print dialog. ReadPdf and
 * NonEmpty drop empty lines on both sides and Rejoined undoes the wrapping of wide lines, so the
 * two lists can be compared entry by entry. FirstWordPositions covers the layout, which the plain
 * text does not show.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "SampleReports.h"
#include "common/StringTable.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/ReportPrinter.h"

namespace {

using VtrCommon::Language;

// A program that does not start, does not finish in time or exits with a nonzero code is recorded
// as a test failure. The empty result then gives the callers zero pages, lines or positions
// instead of stopping them here.
QString RunPdfToText(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("pdftotext"), arguments);
    if (!process.waitForFinished() || process.exitCode() != 0) {
        ADD_FAILURE() << "pdftotext failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

struct PdfText {
    QStringList lines;  // non-empty lines of every page, in order
    int pages = 0;
};

PdfText ReadPdf(const QString& pdf) {
    // Layout mode keeps every printed line apart (the default mode would join a line
    // ending in a hyphen with the next one).
    const QString text = RunPdfToText({QStringLiteral("-layout"), QStringLiteral("-enc"),
                                       QStringLiteral("UTF-8"), pdf, QStringLiteral("-")});
    PdfText result;
    // pdftotext ends each page with a form feed, so their count is the page count. Turning the
    // feeds into newlines afterwards keeps the last line of one page apart from the first line of
    // the next.
    result.pages = static_cast<int>(text.count(u'\f'));
    for (const QString& line : QString(text).replace(u'\f', u'\n').split(u'\n')) {
        if (!line.trimmed().isEmpty()) result.lines.append(line.trimmed());
    }
    return result;
}

// The top-left corner (in points) of the first word of every page.
QList<QPointF> FirstWordPositions(const QString& pdf) {
    const QString html = RunPdfToText({QStringLiteral("-bbox"), QStringLiteral("-enc"),
                                       QStringLiteral("UTF-8"), pdf, QStringLiteral("-")});
    QList<QPointF> positions;
    // Only white space may stand between the page tag and the word, so just the first word of a
    // page matches. A page without words adds no entry, hence the callers check the count before
    // they use the positions.
    const QRegularExpression word(
        QString::fromLatin1(R"re(<page[^>]*>\s*<word xMin="([0-9.]+)" yMin="([0-9.]+)")re"));
    for (auto it = word.globalMatch(html); it.hasNext();) {
        const auto match = it.next();
        positions.append({match.captured(1).toDouble(), match.captured(2).toDouble()});
    }
    return positions;
}

QStringList NonEmpty(const std::vector<std::string>& lines) {
    QStringList result;
    for (const std::string& line : lines) {
        if (!line.empty()) result.append(QString::fromStdString(line));
    }
    return result;
}

// The printed lines joined again where a line too wide for the page went on over the next
// ones: each printed line that is a piece of the expected one (blanks aside) joins it.
QStringList Rejoined(const QStringList& printed, const QStringList& expected) {
    // Blanks are ignored because a line broken at a blank may lose it. Expected "ab cd ef" printed
    // as "ab cd" and "ef" grows from "abcd" to "abcdef", equals the squeezed line and is returned
    // in its expected spelling.
    const auto squeezed = [](QString text) { return text.remove(u' '); };
    QStringList result;
    qsizetype at = 0;
    for (const QString& line : expected) {
        // Running out of printed lines leaves the result shorter than the expected list, so a
        // missing line fails the caller's comparison.
        if (at >= printed.size()) break;
        QString joined = squeezed(printed[at++]);
        while (joined != squeezed(line) && at < printed.size() &&
               squeezed(line).startsWith(joined + squeezed(printed[at]))) {
            joined += squeezed(printed[at++]);
        }
        // If the pieces never add up to the expected line, the last printed piece goes in
        // unchanged and shows in the failure message. Printed lines left over after the loop are
        // appended too, so surplus text also fails the comparison.
        result.append(joined == squeezed(line) ? line : printed[at - 1]);
    }
    while (at < printed.size()) result.append(printed[at++]);
    return result;
}

class ReportPrintTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    // The language is set outside the fixture and would otherwise carry over into the next test.
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }

    QString PrintToPdf(const std::vector<std::string>& lines, const char* name) {
        const QString pdf = dir_.filePath(QString::fromLatin1(name));
        QPrinter printer;
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        EXPECT_TRUE(PrintReportLines(printer, lines));
        // Nothing in this helper sets the document name, so the value must come from
        // PrintReportLines.
        EXPECT_EQ(printer.docName(), QStringLiteral("veltrano_certificate_renewal"));
        return pdf;
    }

    QTemporaryDir dir_;
};

TEST_F(ReportPrintTest, TwoRowsPrintTheirLinesTopDownOnOnePage) {
    const std::vector<std::string> lines = ResultReportLines(SampleReport(2, {1}));
    const PdfText pdf = ReadPdf(PrintToPdf(lines, "two.pdf"));
    EXPECT_EQ(pdf.pages, 1);
    // The failed row's reason is wider than the page and printed whole over several lines.
    EXPECT_GT(pdf.lines.size(), NonEmpty(lines).size());
    // Row 1 is the failed one. Rejoining must give back exactly the report's lines, and two rows
    // have one separator between them.
    EXPECT_EQ(Rejoined(pdf.lines, NonEmpty(lines)), NonEmpty(lines));
    EXPECT_EQ(pdf.lines.count(QStringLiteral("----------------")), 1);
}

TEST_F(ReportPrintTest, ThreeRowsInHungarianWithTheNewPfxFile) {
    VtrCommon::SetLanguage(Language::Hungarian);
    const std::vector<std::string> lines =
        ResultReportLines(SampleReport(3, {0}, "/home/felhasználó/új.pfx"));
    const PdfText pdf = ReadPdf(PrintToPdf(lines, "three.pdf"));
    EXPECT_EQ(pdf.pages, 1);
    EXPECT_EQ(Rejoined(pdf.lines, NonEmpty(lines)), NonEmpty(lines));
    // Separators stand between rows only: three rows give two. The path of the new file follows
    // the last row and so ends the print.
    EXPECT_EQ(pdf.lines.count(QStringLiteral("----------------")), 2);
    EXPECT_EQ(pdf.lines.front(), QString::fromUtf8("Régi tanúsítvány"));
    EXPECT_EQ(pdf.lines.back(), QString::fromUtf8("/home/felhasználó/új.pfx"));
}

TEST_F(ReportPrintTest, LongReportContinuesOnFurtherPagesFromTheSameOrigin) {
    const std::vector<std::string> lines = ResultReportLines(SampleReport(200, {7, 150}));
    const QString file = PrintToPdf(lines, "long.pdf");
    const PdfText pdf = ReadPdf(file);
    EXPECT_GT(pdf.pages, 2);
    // Nothing is cut off: every line arrives, in order.
    EXPECT_EQ(Rejoined(pdf.lines, NonEmpty(lines)), NonEmpty(lines));
    // Rows count from 0, so the last of 200 is row 199. It did not fail, so the report ends with
    // its new fingerprint.
    EXPECT_EQ(pdf.lines.back(), QString::fromStdString(FakeFingerprint('n', 199)));

    const QList<QPointF> firstWords = FirstWordPositions(file);
    // The size check has to stop the test first: front() must not be called on an empty list, and
    // a missing entry would mean a page without text.
    ASSERT_EQ(firstWords.size(), pdf.pages);
    for (const QPointF& position : firstWords) {
        EXPECT_NEAR(position.x(), firstWords.front().x(), 0.5);
        EXPECT_NEAR(position.y(), firstWords.front().y(), 0.5);
    }
}

TEST_F(ReportPrintTest, FirstLineStartsFiftyDeviceUnitsIntoThePrintableArea) {
    const QString file = PrintToPdf(ResultReportLines(SampleReport(1)), "origin.pdf");
    QPrinter printer;
    const QRectF printable = printer.pageLayout().paintRectPoints();
    // Converts 50 device units to points, 72 to the inch: at a resolution of 1200 units per inch
    // this is 50 * 72 / 1200 = 3 points. The default-constructed printer supplies the margins and
    // the resolution.
    const double fifty = 50.0 * 72.0 / printer.resolution();
    const QList<QPointF> firstWords = FirstWordPositions(file);
    ASSERT_EQ(firstWords.size(), 1);
    EXPECT_NEAR(firstWords[0].x(), printable.left() + fifty, 1.5);
    // The word's box starts at the top of the text line, give or take the font's leading.
    EXPECT_NEAR(firstWords[0].y(), printable.top() + fifty, 4.0);
}

TEST_F(ReportPrintTest, PrintButtonPrintsTheReportThroughThePrintDialog) {
    CCertRefreshResultDlg dialog(SampleReport(3, {2}, "/tmp/new.pfx"));
    const QString pdf = dir_.filePath(QStringLiteral("dialog.pdf"));
    ModalDriver driver;
    // The steps are queued before exec(), which does not return until the last step closes the
    // dialog. Each step waits for a dialog of its type, so the order here is the order in which
    // the dialogs must come up.
    driver.Then<CCertRefreshResultDlg>([](CCertRefreshResultDlg& d) { d.printButton()->click(); })
        .Then<QPrintDialog>([&](QPrintDialog& print) {
            EXPECT_FALSE(print.testOption(QAbstractPrintDialog::PrintSelection));
            EXPECT_FALSE(print.testOption(QAbstractPrintDialog::PrintPageRange));
            // Without printers the dialog offers printing to a PDF file.
            auto* file = print.findChild<QLineEdit*>(QStringLiteral("filename"));
            ASSERT_NE(file, nullptr);
            file->setText(pdf);
            print.accept();
        })
        .Then<CCertRefreshResultDlg>([](CCertRefreshResultDlg& d) { d.closeButton()->click(); });
    dialog.exec();
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(Rejoined(ReadPdf(pdf).lines, NonEmpty(dialog.ReportLines())),
              NonEmpty(dialog.ReportLines()));
}

TEST_F(ReportPrintTest, CancelledPrintDialogPrintsNothing) {
    CCertRefreshResultDlg dialog(SampleReport(1));
    const QString pdf = dir_.filePath(QStringLiteral("cancelled.pdf"));
    ModalDriver driver;
    driver.Then<CCertRefreshResultDlg>([](CCertRefreshResultDlg& d) { d.printButton()->click(); })
        .Then<QPrintDialog>([&](QPrintDialog& print) {
            print.findChild<QLineEdit*>(QStringLiteral("filename"))->setText(pdf);
            // After the rejected print dialog the result dialog must be active again for the last
            // step, and no file may have been made at the path typed.
            print.reject();
        })
        .Then<CCertRefreshResultDlg>([](CCertRefreshResultDlg& d) { d.reject(); });
    dialog.exec();
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_FALSE(QFile::exists(pdf));
}

}  // namespace
