/*
 * Asks which kind of certificate store to work on and starts the workflow for it. The constructor
 * fills the list from the registered store kinds, and OK hands the chosen position to the runner,
 * which must have been set before. The dialog stays open while the runner works and is passed to
 * it.
 */
#include "ui/CCertRefreshDlg.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "DialogLayout.h"
#include "app/StoreKinds.h"
#include "ui/CAboutDlg.h"
#include "ui/DialogTexts.h"
#include "ui/Icons.h"
#include "ui/MessageBoxes.h"
#include "ui/QtText.h"

namespace {
constexpr unsigned kAboutCommandText = 101;
}

CCertRefreshDlg::CCertRefreshDlg(QWidget* parent) : QDialog(parent) {
    const DialogUnits units(font());
    setWindowTitle(ApplicationTitle());
    setWindowIcon(ResourceIcon(kIconApplication));

    auto* prompt = new QLabel(DialogText("choice.prompt"), this);
    prompt->setAlignment(Qt::AlignHCenter);

    storeCombo_ = new QComboBox(this);
    storeCombo_->setObjectName(QStringLiteral("storeCombo"));
    storeCombo_->setMinimumWidth(units.X(203));
    // The positions are the registered store kinds, in their order (StoreKindAtPosition).
    for (const StoreKind& kind : StoreKinds()) storeCombo_->addItem(DialogText(kind.chooserText));
    storeCombo_->setCurrentIndex(0);
    prompt->setBuddy(storeCombo_);

    okButton_ = MakeDialogButton(DialogText("button.ok"), units, this);
    okButton_->setObjectName(QStringLiteral("okButton"));
    okButton_->setDefault(true);
    cancelButton_ = MakeDialogButton(DialogText("button.cancel"), units, this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(units.Margins(7, 7, 7, 7));
    layout->setSpacing(units.Y(4));
    layout->addWidget(prompt);
    layout->addWidget(storeCombo_);
    layout->addSpacing(units.Y(2));
    layout->addLayout(CentredRow({okButton_, cancelButton_}, 5, units));

    connect(okButton_, &QPushButton::clicked, this, &CCertRefreshDlg::OnOK);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);

    // Linux window managers have no system menu to extend: the About command lives in
    // the dialog's context menu and on F1.
    const QString aboutText = LoadQString(kAboutCommandText);
    // Without a text for the command there is neither a menu entry nor an F1 shortcut.
    if (!aboutText.isEmpty()) {
        aboutAction_ = new QAction(aboutText, this);
        aboutAction_->setObjectName(QStringLiteral("aboutAction"));
        aboutAction_->setShortcut(QKeySequence(Qt::Key_F1));
        aboutAction_->setShortcutContext(Qt::WindowShortcut);
        // The action must belong to the dialog: the context menu policy below builds the menu from
        // the dialog's own actions, and the shortcut works only through a widget that has the
        // action.
        addAction(aboutAction_);
        setContextMenuPolicy(Qt::ActionsContextMenu);
        connect(aboutAction_, &QAction::triggered, this, &CCertRefreshDlg::OnAbout);
    }

    setFixedSize(InitialDialogSize(*this, units, 217, 58));
}

// Counts from zero: the second registered kind gives 1, and an empty list gives -1.
int CCertRefreshDlg::StoreChoice() const {
    return storeCombo_->currentIndex();
}

void CCertRefreshDlg::OnOK() {
    const int choice = StoreChoice();
    // With nothing selected or no runner set, OK does nothing and the dialog stays open.
    if (choice < 0 || !runner_) return;
    // The runner returns only when the run has ended. Any end other than reaching the renew dialog
    // leaves this dialog open, so the user can choose again or cancel.
    if (runner_(choice, *this) == WorkflowRunEnd::ReachedRenewDialog) accept();
}

void CCertRefreshDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}
