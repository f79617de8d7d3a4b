/*
 * Builds a small fixed-size dialog with the application icon, two lines of text and an OK button,
 * all in the constructor. The texts come from the dialog text table, and OK closes the dialog as
 * accepted.
 */
#include "ui/CAboutDlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "DialogLayout.h"
#include "ui/DialogTexts.h"
#include "ui/Icons.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    const DialogUnits units(font());
    setWindowTitle(DialogText("about.caption"));

    const QSize iconBox = units.Size(21, 20);
    // The picture is square but its box need not be, since horizontal and vertical units scale
    // separately: with base units 8 and 16 the box is 42 by 40 pixels, so the picture gets 40.
    const int iconSize = std::min(iconBox.width(), iconBox.height());
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(ResourcePixmap(kIconApplication, iconSize));
    icon->setFixedSize(iconBox);
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* version = new QLabel(DialogText("about.version"), this);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setTextFormat(Qt::PlainText);
    auto* rights = new QLabel(DialogText("about.rights"), this);
    rights->setObjectName(QStringLiteral("rightsLabel"));
    rights->setTextFormat(Qt::PlainText);

    auto* ok = MakeDialogButton(DialogText("button.ok"), units, this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(units.Margins(14, 14, 7, 7));
    layout->setHorizontalSpacing(units.X(7));
    layout->setVerticalSpacing(units.Y(4));
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(version, 0, 1);
    layout->addWidget(rights, 1, 1);
    layout->addWidget(ok, 2, 1, Qt::AlignRight | Qt::AlignBottom);
    layout->setColumnStretch(1, 1);
    // Spare height goes to the button's row, so the texts stay together at the top.
    layout->setRowStretch(2, 1);

    setFixedSize(InitialDialogSize(*this, units, 170, 62));
}
