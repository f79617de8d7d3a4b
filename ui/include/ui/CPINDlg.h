#pragma once

#include <QDialog>

#include <string>

#include "common/SecretString.h"

class QLabel;
class QLineEdit;

// Asks for the token PIN (dialog 130). OK checks the length against the token's limits
// and stays open with a message when it is outside them; an empty PIN is accepted as is.
class CPINDlg : public QDialog {
    Q_OBJECT

  public:
    // `tokenLabel`, when given, is named under the prompt, so that the person knows which
    // token's PIN is asked.
    CPINDlg(unsigned minimumLength, unsigned maximumLength, QWidget* parent = nullptr,
            const std::string& tokenLabel = {});

    // The accepted PIN (UTF-8), empty until OK; wiped with the dialog.
    const SecretString& Pin() const { return pin_; }

    QLineEdit* pinEdit() const { return pinEdit_; }
    // The line that names the token; null when no token was named.
    QLabel* tokenName() const { return tokenName_; }

  public slots:
    void OnOK();

  private:
    unsigned minimumLength_;
    unsigned maximumLength_;
    QLineEdit* pinEdit_ = nullptr;
    QLabel* tokenName_ = nullptr;
    SecretString pin_;
};
