#include "ui/CCertRefreshResultDlg.h"

#include <QBrush>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "DialogLayout.h"
#include "app/ChangeTexts.h"
#include "common/StringTable.h"
#include "ui/DialogTexts.h"
#include "ui/QtText.h"
#include "ui/ReportPrinter.h"

namespace {

constexpr unsigned kFingerprintOfOldHeader = 292;
constexpr unsigned kFingerprintOfNewHeader = 293;
constexpr unsigned kOldCertificateHeader = 298;
constexpr unsigned kNewCertificateHeader = 299;
constexpr unsigned kTextFileFilter = 321;
constexpr unsigned kFailedText = 702;
constexpr unsigned kStoreHeader = 443;

// The rows name more than one store: the list shows which row went where.
bool SeveralStores(const ResultReport& report) {
    const std::string* first = nullptr;
    for (const ResultReportRow& row : report.rows) {
        if (row.storeName.empty()) continue;
        if (first == nullptr) {
            first = &row.storeName;
        } else if (*first != row.storeName) {
            return true;
        }
    }
    return false;
}

QTableWidgetItem* TextCell(const std::string& text) {
    auto* item = new QTableWidgetItem(ToQString(text));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

}  // namespace

CCertRefreshResultDlg::CCertRefreshResultDlg(
    const NewCertificateMap& newCertificates, const CertificateSet& processedCertificates,
    const std::map<std::string, std::string>& renewedFingerprints, const std::string& newFile,
    const CertificateDescriber& describe, QWidget* parent)
    : CCertRefreshResultDlg(BuildResultReport(newCertificates, processedCertificates,
                                              renewedFingerprints, newFile, describe),
                            parent) {}

CCertRefreshResultDlg::CCertRefreshResultDlg(ResultReport report, QWidget* parent)
    : QDialog(parent), report_(std::move(report)) {
    const DialogUnits units(font());
    const bool hungarian = VtrCommon::CurrentLanguage() == VtrCommon::Language::Hungarian;
    setWindowTitle(DialogText("result.caption"));
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setSizeGripEnabled(true);

    list_ = new QTableWidget(this);
    list_->setObjectName(QStringLiteral("resultList"));
    list_->setMinimumSize(units.Size(295, 120));

    // Why each failed row failed, in full and without hovering, and which renewals were
    // found already there: the list's cells stay one line each, the reasons wrap below it.
    reasons_ = new QLabel(this);
    reasons_->setObjectName(QStringLiteral("failureReasons"));
    reasons_->setWordWrap(true);
    reasons_->setTextFormat(Qt::PlainText);
    reasons_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reasons_->setVisible(false);
    // The paragraph has a place of its own below the list, which the layout never gives
    // to the list: it is never drawn over the list's frame, whatever the screen.
    reasonsArea_ = new QScrollArea(this);
    reasonsArea_->setObjectName(QStringLiteral("failureReasonsArea"));
    reasonsArea_->setFrameShape(QFrame::NoFrame);
    reasonsArea_->setWidgetResizable(true);
    reasonsArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    reasonsArea_->setWidget(reasons_);
    reasonsArea_->setVisible(false);

    // The label and the paths stay hidden (and keep their place) unless a new PFX file
    // was written.
    pfxLabel_ = new QLabel(DialogText("result.pfx_label"), this);
    pfxLabel_->setObjectName(QStringLiteral("pfxPathLabel"));
    pfxLabel_->setMinimumWidth(units.X(hungarian ? 53 : 60));
    pfxLabel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    pfxEdit_ = new QLineEdit(this);
    pfxEdit_->setObjectName(QStringLiteral("pfxPathEdit"));
    pfxEdit_->setReadOnly(true);
    pfxLabel_->setBuddy(pfxEdit_);
    for (QWidget* widget : {static_cast<QWidget*>(pfxLabel_), static_cast<QWidget*>(pfxEdit_)}) {
        QSizePolicy policy = widget->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        widget->setSizePolicy(policy);
        widget->setEnabled(false);
        widget->setVisible(false);
    }
    if (!report_.newFiles.empty()) {
        // Every file a run over several stores wrote, in the order of the rows.
        QStringList paths;
        for (const std::string& path : report_.newFiles) paths << ToQString(path);
        pfxEdit_->setText(paths.join(QStringLiteral("; ")));
        pfxEdit_->setCursorPosition(0);
        pfxLabel_->setEnabled(true);
        pfxEdit_->setEnabled(true);
        pfxLabel_->setVisible(true);
        pfxEdit_->setVisible(true);
    }

    printButton_ = MakeDialogButton(DialogText("result.print"), units, this);
    printButton_->setObjectName(QStringLiteral("printButton"));
    saveButton_ = MakeDialogButton(DialogText("result.save"), units, this);
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    closeButton_ = MakeDialogButton(DialogText("result.close"), units, this);
    closeButton_->setObjectName(QStringLiteral("closeButton"));
    for (QPushButton* button : {printButton_, saveButton_, closeButton_}) {
        button->setAutoDefault(false);
    }
    connect(printButton_, &QPushButton::clicked, this, &CCertRefreshResultDlg::OnPrint);
    connect(saveButton_, &QPushButton::clicked, this, &CCertRefreshResultDlg::OnSave);
    // From the keyboard: Tab leaves the list (the arrow keys move inside it), and the
    // usual keys save and print.
    list_->setTabKeyNavigation(false);
    auto* save = new QShortcut(QKeySequence::Save, this);
    connect(save, &QShortcut::activated, this, &CCertRefreshResultDlg::OnSave);
    auto* print = new QShortcut(QKeySequence::Print, this);
    connect(print, &QShortcut::activated, this, &CCertRefreshResultDlg::OnPrint);
    connect(closeButton_, &QPushButton::clicked, this, &QDialog::reject);

    // Growing the dialog grows the list and the path field; the rows below move down and
    // Close stays in the lower right corner.
    auto* pathRow = new QHBoxLayout;
    pathRow->setSpacing(units.X(4));
    pathRow->addWidget(pfxLabel_);
    pathRow->addWidget(pfxEdit_, 1);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(units.X(8));
    buttonRow->addWidget(printButton_);
    buttonRow->addWidget(saveButton_);
    buttonRow->addStretch(1);
    buttonRow->addWidget(closeButton_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(units.Margins(7, 7, 7, 7));
    layout->setSpacing(units.Y(7));
    layout->addWidget(list_, 1);
    layout->addWidget(reasonsArea_);
    layout->addLayout(pathRow);
    layout->addLayout(buttonRow);

    FillList();

    // Opens wide enough for both descriptions and both fingerprints, within the screen; on
    // a narrow screen at least whether each change was done, and to which certificate.
    static const ListColumnFit fit{{kStateColumn, kOldCertificateColumn}, {kOldCertificateColumn}};
    initialSize_ = InitialListDialogSize(*this, *list_, units, 309, 176, &fit);
    if (!reasonsArea_->isHidden()) {
        // Sized for the opening width, then the opening size again with that room in it.
        FitReasonsArea(initialSize_.width());
        initialSize_ = InitialListDialogSize(*this, *list_, units, 309, 176, &fit);
    }
    resize(initialSize_);
    setMinimumSize(initialSize_);
}

void CCertRefreshResultDlg::FillList() {
    const bool severalStores = SeveralStores(report_);
    const int columns = severalStores ? kColumnCount : kStoreColumn;
    list_->setColumnCount(columns);
    list_->setHorizontalHeaderLabels(
        {QString(), LoadQString(kOldCertificateHeader), LoadQString(kFingerprintOfOldHeader),
         LoadQString(kNewCertificateHeader), LoadQString(kFingerprintOfNewHeader),
         LoadQString(kStoreHeader)});
    for (int column = 0; column < columns; ++column) {
        list_->horizontalHeaderItem(column)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    list_->horizontalHeader()->setSectionsClickable(false);
    list_->verticalHeader()->setVisible(false);
    list_->setShowGrid(true);
    list_->setIconSize(images_.imageSize());
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setWordWrap(false);

    list_->setRowCount(static_cast<int>(report_.rows.size()));
    QStringList reasons;
    int row = 0;
    for (const ResultReportRow& entry : report_.rows) {
        const int image = entry.succeeded ? kDoneImage : kFailedImage;
        auto* state = TextCell({});
        state->setIcon(images_.icon(image));
        state->setData(Qt::UserRole, image);
        list_->setItem(row, kStateColumn, state);
        list_->setItem(row, kOldCertificateColumn, TextCell(entry.oldDescription));
        list_->setItem(row, kOldFingerprintColumn, TextCell(entry.oldFingerprint));
        list_->setItem(row, kNewFingerprintColumn, TextCell(entry.newFingerprint));
        if (severalStores) list_->setItem(row, kStoreColumn, TextCell(entry.storeName));
        if (entry.refusal != RenewalRefusal::None) {
            // A refused renewal was not tried: the row names the certificate and why.
            const std::string refusal = ResultReportRefusal(entry);
            auto* refused = TextCell(refusal);
            refused->setForeground(QBrush(Qt::darkRed));
            refused->setToolTip(ToQStringLines(entry.newDescription + "\n" + refusal));
            list_->setItem(row, kNewCertificateColumn, refused);
            reasons.append(ToQStringLines(entry.oldDescription + ": " + refusal));
        } else if (entry.succeeded) {
            list_->setItem(row, kNewCertificateColumn, TextCell(entry.newDescription));
            // A renewal found already in its place is told too: nothing was written for it.
            if (entry.alreadyThere) {
                const QString note = ToQStringLines(ResultReportAlreadyThereLine(entry));
                state->setToolTip(note);
                reasons.append(note);
            }
        } else {
            // A failed row says so in words, not only by its mark.
            const std::string failure = ResultReportFailureLine(entry);
            auto* failed = TextCell(VtrCommon::LoadString(kFailedText));
            failed->setForeground(QBrush(Qt::darkRed));
            failed->setToolTip(ToQStringLines(failure));
            list_->setItem(row, kNewCertificateColumn, failed);
            reasons.append(ToQStringLines(failure));
        }
        ++row;
    }
    // A store the run skipped has no row: it is named here with why.
    for (const SkippedStore& store : report_.skippedStores) {
        reasons.append(ToQStringLines(SkippedStoreText(store)));
    }
    reasons_->setText(reasons.join(u'\n'));
    reasons_->setVisible(!reasons.isEmpty());
    reasonsArea_->setVisible(!reasons.isEmpty());
    list_->resizeColumnsToContents();
    list_->resizeRowsToContents();
}

void CCertRefreshResultDlg::FitReasonsArea(int dialogWidth) {
    constexpr int kLinesShownAtLeast = 4;
    const QMargins margins = layout()->contentsMargins();
    const int width = std::max(1, dialogWidth - margins.left() - margins.right());
    const int whole = reasons_->heightForWidth(width);
    const int lines = kLinesShownAtLeast * reasons_->fontMetrics().lineSpacing();
    reasonsArea_->setMinimumHeight(std::min(whole, lines));
    reasonsArea_->setMaximumHeight(std::max(whole, lines));
}

std::vector<std::string> CCertRefreshResultDlg::ReportLines() const {
    return ResultReportLines(report_);
}

bool CCertRefreshResultDlg::ChoosePrinter(QPrinter& printer) {
    QPrintDialog dialog(&printer, this);
    // The whole report is printed. Printing to a file stays offered: on Linux it is the
    // usual way to keep a PDF of the report.
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, false);
    return dialog.exec() == QDialog::Accepted;
}

QString CCertRefreshResultDlg::ChooseSaveFileName() {
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setNameFilter(ToQtFileFilter(VtrCommon::LoadString(kTextFileFilter)));
    dialog.selectFile(ReportDocumentName());
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

void CCertRefreshResultDlg::OnPrint() {
    QPrinter printer;
    if (!ChoosePrinter(printer)) return;
    PrintReportLines(printer, ReportLines());
}

void CCertRefreshResultDlg::OnSave() {
    const QString path = ChooseSaveFileName();
    if (path.isEmpty()) return;
    SaveResultReport(ToUtf8(path), ReportLines(), true);
}
