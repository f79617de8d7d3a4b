#include "ui/ReportPrinter.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPrinter>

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

    int y = kTop;
    bool pageHasLines = false;
    for (const std::string& line : lines) {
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
        painter.drawText(kLeft, y + metrics.ascent(), ToQString(line));
        y += lineHeight;
        pageHasLines = true;
    }
    painter.end();
    return true;
}
