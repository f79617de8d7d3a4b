#pragma once

#include <QDialog>

#include <string>

#include "common/SecretString.h"

class QLineEdit;

// Asks for the password of a PFX/P12 file (dialog 159), or of the personal store's token.
// Shows only the file's name, never its folder, in a read-only field; the password is
// typed masked.
class CPasswordDialog : public QDialog {
    Q_OBJECT

  public:
    // What the password is for: a file (a bare name or a path, of which only the last
    // component is shown) or a token of the personal store (its name shown as it is).
    enum class Subject { File, Token };

    explicit CPasswordDialog(const std::string& fileName, QWidget* parent = nullptr)
        : CPasswordDialog(fileName, Subject::File, parent) {}
    CPasswordDialog(const std::string& name, Subject subject, QWidget* parent = nullptr);

    // After OK: the typed password (UTF-8), unchanged; wiped with the dialog.
    const SecretString& Password() const { return password_; }

    QLineEdit* nameEdit() const { return nameEdit_; }
    QLineEdit* passwordEdit() const { return passwordEdit_; }

  public slots:
    void OnOK();

  private:
    QLineEdit* nameEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    SecretString password_;
};
