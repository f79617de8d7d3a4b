/*
 * Asks for a PIN whose length must lie within given limits and keeps it in pin_ as UTF-8. The
 * constructor builds a window of fixed size, with an extra line naming the token only when a label
 * was passed. OnOK makes the decision: an empty field is accepted as an empty PIN, a text outside
 * the limits brings a message and leaves the dialog open, and any other text moves from the field
 * to pin_. Cancel rejects without setting pin_.
 */
#include "ui/CPINDlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "DialogLayout.h"
#include "common/DisplayText.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "ui/DialogTexts.h"
#include "ui/MessageBoxes.h"
#include "ui/QtText.h"

namespace {
constexpr unsigned kPinTooShort = 109;
constexpr unsigned kPinTooLong = 110;
constexpr unsigned kTokenNamed = 946;
}  // namespace

CPINDlg::CPINDlg(unsigned minimumLength, unsigned maximumLength, QWidget* parent,
                 const std::string& tokenLabel)
    : QDialog(parent), minimumLength_(minimumLength), maximumLength_(maximumLength) {
    const DialogUnits units(font());
    setWindowTitle(DialogText("pin.caption"));

    auto* prompt = new QLabel(DialogText("pin.prompt"), this);
    prompt->setAlignment(Qt::AlignHCenter);
    auto* label = new QLabel(DialogText("pin.label"), this);
    label->setMinimumWidth(units.X(15));

    pinEdit_ = new QLineEdit(this);
    pinEdit_->setObjectName(QStringLiteral("pinEdit"));
    pinEdit_->setEchoMode(QLineEdit::Password);
    pinEdit_->setFixedWidth(units.X(78));
    label->setBuddy(pinEdit_);

    auto* ok = MakeDialogButton(DialogText("button.ok"), units, this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    auto* cancel = MakeDialogButton(DialogText("button.cancel"), units, this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(ok, &QPushButton::clicked, this, &CPINDlg::OnOK);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(units.Margins(7, 7, 7, 7));
    layout->setSpacing(units.Y(6));
    layout->addWidget(prompt);
    if (!tokenLabel.empty()) {
        tokenName_ = new QLabel(ToQString(VtrCommon::FormatText(
                                    VtrCommon::LoadString(kTokenNamed).c_str(),
                                    VtrCommon::EscapeControlCharacters(tokenLabel).c_str())),
                                this);
        tokenName_->setObjectName(QStringLiteral("tokenName"));
        tokenName_->setAlignment(Qt::AlignHCenter);
        // By default a QLabel guesses whether its text is rich text; a token label that looks like
        // markup would then be rendered instead of shown as it is.
        tokenName_->setTextFormat(Qt::PlainText);
        layout->addWidget(tokenName_);
    }
    layout->addLayout(CentredRow({label, pinEdit_}, 4, units));
    layout->addStretch(1);
    layout->addLayout(CentredRow({ok, cancel}, 7, units));

    // The line with the token's name takes 12 more units of height, 80 instead of 68.
    setFixedSize(InitialDialogSize(*this, units, 171, tokenName_ != nullptr ? 80 : 68));
}

// Both limits are inclusive: with 4 and 8, lengths 4 and 8 pass while 3 and 9 are refused. Only
// the empty text skips the minimum. After a refusal the field keeps its text, so the user can
// correct it.
void CPINDlg::OnOK() {
    const QString text = pinEdit_->text();
    if (text.isEmpty()) {
        // Drops a PIN kept from an earlier OK, so that the empty answer does not return the old
        // one.
        pin_.Clear();
        accept();
        return;
    }
    // The limits count UTF-16 code units, as the token's limits are meant.
    const auto length = static_cast<unsigned long long>(text.size());
    if (length < minimumLength_) {
        ShowPlainMessageBox(VtrCommon::LoadString(kPinTooShort));
        return;
    }
    if (length > maximumLength_) {
        ShowPlainMessageBox(VtrCommon::LoadString(kPinTooLong));
        return;
    }
    pin_ = ToSecretUtf8(text);
    pinEdit_->clear();  // the field keeps no copy once the PIN has left it
    accept();
}
