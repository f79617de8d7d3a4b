/*
 * Asks for the password that belongs to a named file or other subject and keeps it in password_ as
 * UTF-8. The name stands in a read-only field above the password field. OnOK takes whatever was
 * typed and empties the field before it accepts, while Cancel rejects without setting password_.
 */
#include "ui/CPasswordDialog.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "DialogLayout.h"
#include "ui/DialogTexts.h"
#include "ui/QtText.h"

CPasswordDialog::CPasswordDialog(const std::string& name, Subject subject, QWidget* parent)
    : QDialog(parent) {
    const DialogUnits units(font());
    setWindowTitle(DialogText("password.caption"));

    auto* prompt = new QLabel(DialogText("password.prompt"), this);
    prompt->setAlignment(Qt::AlignHCenter);

    // A file is shown without its folders: "/home/user/a.p12" becomes "a.p12". Any other name is
    // shown whole, since a slash in it need not separate folders.
    const QString shownName =
        subject == Subject::File ? QFileInfo(ToQString(name)).fileName() : ToQString(name);
    nameEdit_ = new QLineEdit(shownName, this);
    nameEdit_->setObjectName(QStringLiteral("nameEdit"));
    nameEdit_->setReadOnly(true);

    auto* label = new QLabel(DialogText("password.label"), this);
    label->setMinimumWidth(units.X(35));
    passwordEdit_ = new QLineEdit(this);
    passwordEdit_->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit_->setEchoMode(QLineEdit::Password);
    label->setBuddy(passwordEdit_);

    auto* ok = MakeDialogButton(DialogText("button.ok"), units, this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    auto* cancel = MakeDialogButton(DialogText("button.cancel"), units, this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(ok, &QPushButton::clicked, this, &CPasswordDialog::OnOK);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(units.Margins(7, 7, 7, 7));
    layout->setHorizontalSpacing(units.X(6));
    layout->setVerticalSpacing(units.Y(6));
    layout->addWidget(prompt, 0, 0, 1, 2);
    layout->addWidget(nameEdit_, 1, 0, 1, 2);
    layout->addWidget(label, 2, 0);
    layout->addWidget(passwordEdit_, 2, 1);
    layout->addLayout(CentredRow({ok, cancel}, 4, units), 3, 0, 1, 2);
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(3, 1);

    setFixedSize(InitialDialogSize(*this, units, 191, 91));
    // The read-only name field can take the focus too and was created first, so without this line
    // typing could start there.
    passwordEdit_->setFocus();
}

// There is no check of the length: an empty field is accepted as an empty password, and judging it
// is left to the caller.
void CPasswordDialog::OnOK() {
    password_ = ToSecretUtf8(passwordEdit_->text());
    passwordEdit_->clear();  // the field keeps no copy once the password has left it
    accept();
}
