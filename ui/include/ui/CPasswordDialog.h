#pragma once

#include <QDialog>

#include <string>

class QLineEdit;

// Asks for the password of a PFX/P12 file (dialog 159). Shows only the file's name, never
// its folder, in a read-only field; the password is typed masked.
class CPasswordDialog : public QDialog {
    Q_OBJECT

  public:
    // `fileName` may be a bare name or a path; only its last component is shown.
    explicit CPasswordDialog(const std::string& fileName, QWidget* parent = nullptr);

    // After OK: the typed password (UTF-8), unchanged.
    const std::string& Password() const { return password_; }

    QLineEdit* nameEdit() const { return nameEdit_; }
    QLineEdit* passwordEdit() const { return passwordEdit_; }

  public slots:
    void OnOK();

  private:
    QLineEdit* nameEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    std::string password_;
};
