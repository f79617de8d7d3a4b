#include "ui/CPasswordDialog.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "DialogLayout.h"
#include "ui/DialogTexts.h"
#include "ui/QtText.h"

CPasswordDialog::CPasswordDialog(const std::string& name, Subject subject, QWidget* parent,
                                 const std::string& notice)
    : QDialog(parent) {
    const DialogUnits units(font());
    setWindowTitle(DialogText("password.caption"));

    auto* prompt = new QLabel(DialogText("password.prompt"), this);
    prompt->setAlignment(Qt::AlignHCenter);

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
    // The question asked again after a refused answer says so first, in the same window.
    const int first = notice.empty() ? 0 : 1;
    if (!notice.empty()) {
        notice_ = new QLabel(ToQString(notice), this);
        notice_->setObjectName(QStringLiteral("noticeLabel"));
        notice_->setTextFormat(Qt::PlainText);
        notice_->setAlignment(Qt::AlignHCenter);
        QFont bold = notice_->font();
        bold.setBold(true);
        notice_->setFont(bold);
        layout->addWidget(notice_, 0, 0, 1, 2);
    }
    layout->addWidget(prompt, first, 0, 1, 2);
    layout->addWidget(nameEdit_, first + 1, 0, 1, 2);
    layout->addWidget(label, first + 2, 0);
    layout->addWidget(passwordEdit_, first + 2, 1);
    layout->addLayout(CentredRow({ok, cancel}, 4, units), first + 3, 0, 1, 2);
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(first + 3, 1);

    setFixedSize(InitialDialogSize(*this, units, 191, notice.empty() ? 91 : 105));
    passwordEdit_->setFocus();
}

void CPasswordDialog::OnOK() {
    password_ = ToSecretUtf8(passwordEdit_->text());
    passwordEdit_->clear();  // the field keeps no copy once the password has left it
    accept();
}
