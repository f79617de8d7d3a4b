#pragma once

#include <QDialog>

#include <string>

#include "common/SecretString.h"

class QLineEdit;

// Asks for the token PIN (dialog 130). OK checks the length against the token's limits
// and stays open with a message when it is outside them; an empty PIN is accepted as is.
class CPINDlg : public QDialog {
    Q_OBJECT

  public:
    CPINDlg(unsigned minimumLength, unsigned maximumLength, QWidget* parent = nullptr);

    // The accepted PIN (UTF-8), empty until OK; wiped with the dialog.
    const SecretString& Pin() const { return pin_; }

    QLineEdit* pinEdit() const { return pinEdit_; }

  public slots:
    void OnOK();

  private:
    unsigned minimumLength_;
    unsigned maximumLength_;
    QLineEdit* pinEdit_ = nullptr;
    SecretString pin_;
};
