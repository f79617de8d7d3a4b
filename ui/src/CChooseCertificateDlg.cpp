/*
 * Lets the user pick one renewal certificate from a list and keeps the fingerprint of the pick in
 * chosen_. A table row number is also the index into choices_; this holds because the table is
 * filled once, in order, and is not sorted, so sorting could not be added without another mapping.
 * OK and a double click both end in OnOK, which notes the selected row's fingerprint before it
 * accepts. Cancel rejects without touching chosen_, and View opens the selected certificate on top
 * of this dialog.
 */
#include "ui/CChooseCertificateDlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "DialogLayout.h"
#include "certs/DerEncoding.h"
#include "ui/CCertificateViewDlg.h"
#include "ui/DialogTexts.h"
#include "ui/QtText.h"

namespace {

constexpr unsigned kNewCertificateHeader = 299;
constexpr unsigned kValidityHeader = 300;
constexpr unsigned kFingerprintHeader = 293;

}  // namespace

CChooseCertificateDlg::CChooseCertificateDlg(std::vector<RenewalChoice> choices,
                                             const std::string& current, QWidget* parent)
    : QDialog(parent), choices_(std::move(choices)) {
    const DialogUnits units(font());
    setWindowTitle(DialogText("choose.caption"));
    setSizeGripEnabled(true);

    // The 3 columns here have to stay in step with the heading labels, the texts array and the
    // inner loop below.
    list_ = new QTableWidget(static_cast<int>(choices_.size()), 3, this);
    list_->setObjectName(QStringLiteral("certificateList"));
    list_->setHorizontalHeaderLabels({LoadQString(kNewCertificateHeader),
                                      LoadQString(kValidityHeader),
                                      LoadQString(kFingerprintHeader)});
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list_->horizontalHeader()->setSectionsClickable(false);
    list_->horizontalHeader()->setStretchLastSection(true);
    list_->verticalHeader()->setVisible(false);
    list_->setShowGrid(true);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setWordWrap(false);
    // Tab leaves the list for the buttons; the arrow keys move inside.
    list_->setTabKeyNavigation(false);
    list_->setMinimumSize(units.Size(295, 80));
    for (size_t row = 0; row < choices_.size(); ++row) {
        const RenewalChoice& choice = choices_[row];
        const QString texts[] = {ToQString(choice.description), ToQString(choice.validity),
                                 ToQString(choice.fingerprint)};
        for (int column = 0; column < 3; ++column) {
            list_->setItem(static_cast<int>(row), column, new QTableWidgetItem(texts[column]));
        }
        // Row 0 is selected first as the fallback, and a later row that matches current replaces
        // it, since only one row can be selected. With three rows and a match in row 2, row 0 is
        // selected and then row 2; without a match row 0 stays.
        if (choice.fingerprint == current || row == 0) list_->selectRow(static_cast<int>(row));
    }
    list_->resizeColumnsToContents();
    connect(list_, &QTableWidget::cellDoubleClicked, this, [this] { OnOK(); });

    viewButton_ = MakeDialogButton(DialogText("choose.view"), units, this);
    viewButton_->setObjectName(QStringLiteral("viewButton"));
    // Keeps this button from becoming the default one when it gets the focus, so that OK remains
    // the default.
    viewButton_->setAutoDefault(false);
    okButton_ = MakeDialogButton(DialogText("button.ok"), units, this);
    okButton_->setObjectName(QStringLiteral("okButton"));
    okButton_->setDefault(true);
    auto* cancel = MakeDialogButton(DialogText("button.cancel"), units, this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAutoDefault(false);
    connect(viewButton_, &QPushButton::clicked, this, &CChooseCertificateDlg::OnView);
    connect(okButton_, &QPushButton::clicked, this, &CChooseCertificateDlg::OnOK);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(units.X(4));
    buttons->addWidget(viewButton_);
    buttons->addStretch(1);
    buttons->addWidget(okButton_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(units.Margins(7, 7, 7, 7));
    layout->setSpacing(units.Y(7));
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);

    // Whole fingerprints: the list opens as wide as its columns, within the screen.
    const QSize size = InitialListDialogSize(*this, *list_, units, 309, 120);
    resize(size);
    // The opening size is also the smallest one: the window can be enlarged but not made narrower
    // than its opening width.
    setMinimumSize(size);
}

// Whole rows are selected, one at a time, so the top of the first range is the selected row. The
// result is -1 when nothing is selected, as in an empty list.
int CChooseCertificateDlg::SelectedRow() const {
    const QList<QTableWidgetSelectionRange> ranges = list_->selectedRanges();
    return ranges.isEmpty() ? -1 : ranges.first().topRow();
}

// Accepts even without a selected row, and then leaves chosen_ as it was. A caller therefore has
// to check that there is a fingerprint as well as that the dialog was accepted.
void CChooseCertificateDlg::OnOK() {
    const int row = SelectedRow();
    if (row >= 0 && row < static_cast<int>(choices_.size())) {
        chosen_ = choices_[static_cast<size_t>(row)].fingerprint;
    }
    accept();
}

void CChooseCertificateDlg::OnView() {
    const int row = SelectedRow();
    if (row < 0 || row >= static_cast<int>(choices_.size())) return;
    // The viewer starts from DER bytes, so the certificate held by the choice is encoded first.
    ViewCertificate(this, CertificateDer(choices_[static_cast<size_t>(row)].certificate));
}
