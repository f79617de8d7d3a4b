#include "ui/CRenewCertificatesDlg.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "DialogLayout.h"
#include "certs/DerEncoding.h"
#include "common/StringTable.h"
#include "ui/CCertificateViewDlg.h"
#include "ui/CChooseCertificateDlg.h"
#include "ui/CLinkListCtrl.h"
#include "ui/DialogTexts.h"
#include "ui/QtText.h"

namespace {

// Columns that can be links: the old and the new certificate, and "Change".
constexpr size_t kLinkColumns[] = {kColumnOldCertificate, kColumnNewCertificate, kColumnChange};

// On a narrow screen the descriptions give up width, so that what will happen to which
// certificate (the check box, the subjects, the validity and the operation) shows whole.
const ListColumnFit& ColumnFit() {
    static const ListColumnFit fit{
        {static_cast<int>(kColumnCheck), static_cast<int>(kColumnOldCertificate),
         static_cast<int>(kColumnNewCertificate), static_cast<int>(kColumnValidity),
         static_cast<int>(kColumnOperation)},
        {static_cast<int>(kColumnOldCertificate), static_cast<int>(kColumnNewCertificate),
         static_cast<int>(kColumnStore)}};
    return fit;
}

}  // namespace

CRenewCertificatesDlg::CRenewCertificatesDlg(ProposalModel& model, ApplyStep apply, QWidget* parent)
    : QDialog(parent), model_(model), apply_(std::move(apply)) {
    const DialogUnits units(font());
    const bool hungarian = VtrCommon::CurrentLanguage() == VtrCommon::Language::Hungarian;
    setWindowTitle(DialogText("renew.caption"));
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setSizeGripEnabled(true);

    advancedView_ = new QCheckBox(DialogText("renew.advanced"), this);
    advancedView_->setObjectName(QStringLiteral("advancedView"));
    advancedView_->setMinimumWidth(units.X(hungarian ? 58 : 65));
    advancedView_->setChecked(model_.IsAdvancedView());

    list_ = new CLinkListCtrl(this);
    list_->setObjectName(QStringLiteral("renewList"));
    list_->setMinimumSize(units.Size(295, 127));
    list_->setColumnCount(static_cast<int>(kProposalColumnCount));
    QStringList headings;
    for (size_t column = 0; column < kProposalColumnCount; ++column) {
        headings.append(ToQString(ProposalModel::ColumnHeading(column)));
    }
    list_->setHorizontalHeaderLabels(headings);
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Rows of several stores: their store is read first, right after the check box.
    list_->horizontalHeader()->moveSection(static_cast<int>(kColumnStore),
                                           static_cast<int>(kColumnOldCertificate));
    list_->horizontalHeader()->setSectionsClickable(false);
    list_->verticalHeader()->setVisible(false);
    list_->setShowGrid(true);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setWordWrap(false);
    // Tab leaves the list for the check box and the buttons; the arrow keys move inside,
    // and each link column has its key.
    list_->setTabKeyNavigation(false);
    list_->SetColumnKey(static_cast<int>(kColumnOldCertificate), DialogText("renew.key.old"));
    list_->SetColumnKey(static_cast<int>(kColumnNewCertificate), DialogText("renew.key.new"));
    list_->SetColumnKey(static_cast<int>(kColumnChange), DialogText("renew.key.change"));

    okButton_ = MakeDialogButton(DialogText("button.ok"), units, this);
    okButton_->setObjectName(QStringLiteral("okButton"));
    okButton_->setDefault(true);
    cancelButton_ = MakeDialogButton(DialogText("button.cancel"), units, this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    cancelButton_->setAutoDefault(false);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(units.X(4));
    buttonRow->addStretch(1);
    buttonRow->addWidget(okButton_);
    buttonRow->addWidget(cancelButton_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(units.Margins(7, 7, 7, 7));
    layout->setSpacing(units.Y(4));
    layout->addWidget(advancedView_, 0, Qt::AlignLeft);
    layout->addWidget(list_, 1);
    layout->addSpacing(units.Y(3));
    layout->addLayout(buttonRow);

    filling_ = true;
    list_->setRowCount(static_cast<int>(model_.RowCount()));
    for (int row = 0; row < list_->rowCount(); ++row) FillRow(row);
    filling_ = false;
    ShowColumns();
    for (int column = 0; column <= static_cast<int>(kColumnOperation); ++column) {
        list_->resizeColumnToContents(column);
    }
    // Over several stores, each row's store as people know it, whole where the screen has
    // the room (the screen's fit below shortens it last but one).
    if (model_.IsColumnVisible(kColumnStore)) {
        list_->resizeColumnToContents(static_cast<int>(kColumnStore));
    }
    list_->resizeRowsToContents();

    connect(list_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (!filling_ && item->column() == static_cast<int>(kColumnCheck)) {
            OnCheckChanged(item->row());
        }
    });
    // Queued: the viewer and the chooser open after the click has been handled.
    connect(list_, &CLinkListCtrl::cellTextClicked, this, &CRenewCertificatesDlg::OnCellTextClicked,
            Qt::QueuedConnection);
    connect(advancedView_, &QCheckBox::toggled, this, &CRenewCertificatesDlg::OnAdvancedView);
    connect(okButton_, &QPushButton::clicked, this, &CRenewCertificatesDlg::OnOK);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);

    // Opens wide enough to show what changes: every column whole, within the screen.
    initialSize_ = InitialListDialogSize(*this, *list_, units, 309, 176, &ColumnFit());
    resize(initialSize_);
    setMinimumSize(initialSize_);
    list_->setFocus();
}

void CRenewCertificatesDlg::FillRow(int row) {
    const size_t modelRow = static_cast<size_t>(row);
    const bool wasFilling = filling_;
    filling_ = true;
    for (size_t column = 0; column < kProposalColumnCount; ++column) {
        auto* cell = new QTableWidgetItem(ToQString(model_.CellText(modelRow, column)));
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (column == kColumnCheck) {
            // A refused renewal is told, never offered: its row cannot be ticked.
            if (model_.IsCheckable(modelRow)) flags |= Qt::ItemIsUserCheckable;
            cell->setCheckState(model_.IsChecked(modelRow) ? Qt::Checked : Qt::Unchecked);
        }
        if (model_.Refusal(modelRow) != RenewalRefusal::None) {
            // The reason in full wherever the pointer rests on the row, however narrow the
            // column.
            cell->setToolTip(ToQString(model_.CellText(modelRow, kColumnNewCertificate)));
        }
        // A store's name shortened by a narrow column shows whole under the pointer.
        if (column == kColumnStore) cell->setToolTip(cell->text());
        cell->setFlags(flags);
        list_->setItem(row, static_cast<int>(column), cell);
    }
    UpdateLinks(row);
    filling_ = wasFilling;
}

void CRenewCertificatesDlg::UpdateLinks(int row) {
    for (size_t column : kLinkColumns) {
        const int listColumn = static_cast<int>(column);
        if (model_.IsLink(static_cast<size_t>(row), column)) {
            list_->AddLink(row, listColumn);
        } else {
            list_->RemoveLink(row, listColumn);
        }
        list_->ApplyCellStyle(row, listColumn);
    }
}

void CRenewCertificatesDlg::ShowColumns() {
    for (size_t column = 0; column < kProposalColumnCount; ++column) {
        list_->setColumnHidden(static_cast<int>(column), !model_.IsColumnVisible(column));
    }
}

void CRenewCertificatesDlg::OnAdvancedView(bool on) {
    model_.SetAdvancedView(on);
    // The cells of the added columns are filled anew, those of removed ones emptied.
    filling_ = true;
    for (int row = 0; row < list_->rowCount(); ++row) {
        for (size_t column = kColumnLabel; column <= kColumnChange; ++column) {
            QTableWidgetItem* cell = list_->item(row, static_cast<int>(column));
            if (cell != nullptr) {
                cell->setText(ToQString(model_.CellText(static_cast<size_t>(row), column)));
            }
        }
        UpdateLinks(row);
    }
    filling_ = false;
    ShowColumns();
    if (on) {
        for (size_t column = kColumnLabel; column <= kColumnChange; ++column) {
            if (model_.IsColumnVisible(column))
                list_->resizeColumnToContents(static_cast<int>(column));
        }
        GrowToShowColumns();
    }
}

void CRenewCertificatesDlg::GrowToShowColumns() {
    if (layout() != nullptr) layout()->activate();
    int missing = ListContentSize(*list_).width() - list_->width();
    if (list_->verticalScrollBar()->isVisible()) missing += list_->verticalScrollBar()->width();
    if (missing <= 0) return;
    const QSize wanted(width() + missing, height());
    ResizeWithinScreen(*this, wanted.expandedTo(size()));
}

void CRenewCertificatesDlg::OnCheckChanged(int row) {
    const QTableWidgetItem* cell = list_->item(row, static_cast<int>(kColumnCheck));
    if (cell == nullptr) return;
    // Only the check state changes; the operation text stays as it was proposed.
    model_.SetChecked(static_cast<size_t>(row), cell->checkState() == Qt::Checked);
}

void CRenewCertificatesDlg::OnCellTextClicked(int row, int column) {
    if (row < 0 || row >= list_->rowCount() || !list_->IsLink(row, column)) return;
    const size_t modelRow = static_cast<size_t>(row);
    switch (static_cast<size_t>(column)) {
        case kColumnOldCertificate:
            ViewCertificate(this, model_.OldCertificateDer(modelRow));
            break;
        case kColumnNewCertificate:
            if (X509* shown = model_.ShownCertificate(modelRow))
                ViewCertificate(this, CertificateDer(shown));
            break;
        case kColumnChange:
            OnChange(row);
            break;
        default:
            break;
    }
}

void CRenewCertificatesDlg::OnChange(int row) {
    const size_t modelRow = static_cast<size_t>(row);
    // A certificate object that could not be read has no key to look for.
    if (model_.RowKind(modelRow) == ProposalRowKind::CardCertificate &&
        model_.OldCertificate(modelRow) == nullptr) {
        return;
    }
    CChooseCertificateDlg chooser(model_.ChangeCandidates(modelRow), model_.RowChoice(modelRow),
                                  this);
    if (chooser.exec() != QDialog::Accepted || !chooser.ChosenFingerprint()) return;
    if (!model_.ChooseRenewal(modelRow, *chooser.ChosenFingerprint())) return;
    FillRow(row);
    list_->resizeColumnToContents(static_cast<int>(kColumnNewCertificate));
    list_->resizeColumnToContents(static_cast<int>(kColumnValidity));
    list_->resizeColumnToContents(static_cast<int>(kColumnOperation));
    if (layout() != nullptr) layout()->activate();
    FitKeyColumns(*list_, ListViewportWidth(*list_), ColumnFit());
}

void CRenewCertificatesDlg::OnOK() {
    const ApplyStatus status = apply_ ? apply_() : ApplyStatus::Applied;
    if (status == ApplyStatus::Applied) accept();
    // A cancelled prompt ends the step as Cancel would, without a message.
    if (status == ApplyStatus::Cancelled) reject();
}
