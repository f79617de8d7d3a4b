/*
 * Asks the user to pick one text from a combo box; the same form serves slots and stores, and only
 * the wording follows the purpose. The constructor fills the combo in the order of the kept
 * descriptions, so a combo index is also an index into that vector. OnOK turns the index into a
 * stored position and text before it accepts the dialog, while Cancel rejects it and stores
 * nothing.
 */
#include "ui/CSelectSlotDescriptionDlg.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "DialogLayout.h"
#include "common/StringTable.h"
#include "ui/DialogTexts.h"
#include "ui/QtText.h"

CSelectSlotDescriptionDlg::CSelectSlotDescriptionDlg(std::vector<std::string> descriptions,
                                                     QWidget* parent, Purpose purpose)
    : QDialog(parent), descriptions_(std::move(descriptions)) {
    const DialogUnits units(font());
    const bool hungarian = VtrCommon::CurrentLanguage() == VtrCommon::Language::Hungarian;
    const bool store = purpose == Purpose::Store;
    setWindowTitle(DialogText(store ? "store.caption" : "slot.caption"));

    auto* prompt = new QLabel(DialogText(store ? "store.prompt" : "slot.prompt"), this);
    prompt->setAlignment(Qt::AlignHCenter);
    auto* label = new QLabel(DialogText(store ? "store.label" : "slot.label"), this);
    label->setMinimumWidth(units.X(hungarian ? 21 : 18));

    slotCombo_ = new QComboBox(this);
    slotCombo_->setObjectName(QStringLiteral("slotCombo"));
    slotCombo_->setFixedWidth(units.X(214));
    for (const std::string& description : descriptions_) {
        slotCombo_->addItem(ToQString(description));
    }
    // With no descriptions the combo keeps its index of -1, which OnOK has to expect.
    if (!descriptions_.empty()) slotCombo_->setCurrentIndex(0);
    label->setBuddy(slotCombo_);

    auto* ok = MakeDialogButton(DialogText("button.ok"), units, this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    auto* cancel = MakeDialogButton(DialogText("button.cancel"), units, this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(ok, &QPushButton::clicked, this, &CSelectSlotDescriptionDlg::OnOK);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(units.Margins(7, 7, 7, 7));
    layout->setSpacing(units.Y(6));
    layout->addWidget(prompt);
    layout->addLayout(CentredRow({label, slotCombo_}, 10, units));
    layout->addStretch(1);
    layout->addLayout(CentredRow({ok, cancel}, 4, units));

    setFixedSize(InitialDialogSize(*this, units, 309, 75));
}

void CSelectSlotDescriptionDlg::OnOK() {
    const int index = slotCombo_->currentIndex();
    // The test for a negative index comes first, because the cast would turn -1 into a huge
    // size_t. With an empty list the dialog is still accepted, and position and text keep the
    // values they had.
    if (index >= 0 && static_cast<size_t>(index) < descriptions_.size()) {
        chosenPosition_ = static_cast<size_t>(index);
        description_ = descriptions_[static_cast<size_t>(index)];
    }
    accept();
}
