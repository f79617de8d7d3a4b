#include "ui/ReportPrinter.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPrinter>

#include <QStringList>

#include <algorithm>
#include <cerrno>

#include "platform/ApiError.h"
#include "ui/QtText.h"

namespace {

constexpr int kLeft = 50;
constexpr int kTop = 50;

QFont FixedPitchFont() {
    QFont font(QStringLiteral("Monospace"), 10);
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    return font;
}

// A line wider than `width` in pieces that fit, broken after the last blank that fits (or
// within a word that alone is too wide), so that a long reason or path is printed whole.
QStringList FitToWidth(const QString& line, const QFontMetrics& metrics, int width) {
    QStringList pieces;
    QString rest = line;
    while (width > 0 && rest.size() > 1 && metrics.horizontalAdvance(rest) > width) {
        // The font has a fixed pitch: start from the count that should fit, then correct.
        qsizetype fit = std::max<qsizetype>(1, width / std::max(1, metrics.averageCharWidth()));
        fit = std::min(fit, rest.size() - 1);
        while (fit > 1 && metrics.horizontalAdvance(rest.left(fit)) > width) --fit;
        while (fit + 1 < rest.size() && metrics.horizontalAdvance(rest.left(fit + 1)) <= width) {
            ++fit;
        }
        const qsizetype blank = rest.lastIndexOf(u' ', fit);
        const qsizetype cut = blank > 0 ? blank + 1 : fit;
        pieces.append(rest.left(cut));
        rest = rest.mid(cut);
    }
    pieces.append(rest);
    return pieces;
}

// Qt gives no system error for a printer that cannot start; errno may still explain it.
long LastSystemError() {
    return errno != 0 ? errno : EIO;
}

}  // namespace

QString ReportDocumentName() {
    return QStringLiteral("veltrano_certificate_renewal");
}

bool PrintReportLines(QPrinter& printer, const std::vector<std::string>& lines) {
    printer.setDocName(ReportDocumentName());
    errno = 0;
    QPainter painter;
    if (!painter.begin(&printer)) {
        ReportApiErrorBox("CDC::StartDoc", LastSystemError());
        return false;
    }
    painter.setFont(FixedPitchFont());
    const QFontMetrics metrics(painter.font(), &printer);
    const int lineHeight = metrics.height();
    const int pageBottom = printer.height();
    // The same margin on the right as on the left.
    const int lineWidth = printer.width() - 2 * kLeft;

    QStringList printed;
    for (const std::string& line : lines)
        printed.append(FitToWidth(ToQString(line), metrics, lineWidth));

    int y = kTop;
    bool pageHasLines = false;
    for (const QString& line : printed) {
        if (pageHasLines && y + lineHeight > pageBottom) {
            errno = 0;
            if (!printer.newPage()) {
                ReportApiErrorBox("CDC::StartPage", LastSystemError());
                printer.abort();
                painter.end();
                return false;
            }
            y = kTop;
            pageHasLines = false;
        }
        painter.drawText(kLeft, y + metrics.ascent(), line);
        y += lineHeight;
        pageHasLines = true;
    }
    painter.end();
    return true;
}
