#pragma once

#include <QDialog>

#include <vector>

#include "ui/CertificateDetails.h"

class QLineEdit;
class QPlainTextEdit;
class QTabWidget;

// A read-only certificate viewer titled "Certificate" (string 103). The general page names
// the subject, issuer, serial number, validity, fingerprints, key and key usages; the
// details page holds the whole certificate as text and the PEM page its PEM encoding.
class CCertificateViewDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CCertificateViewDlg(const CertificateDetails& details, QWidget* parent = nullptr);

    // The value fields of the general page, by name ("subject", "issuer", "serialNumber",
    // "notBefore", "notAfter", "sha1", "sha256", "publicKey", "keyUsage",
    // "extendedKeyUsage"); null for another name.
    QLineEdit* field(const QString& name) const;
    QPlainTextEdit* textDump() const { return textDump_; }
    QPlainTextEdit* pemText() const { return pem_; }
    QTabWidget* pages() const { return pages_; }

  private:
    QTabWidget* pages_ = nullptr;
    QPlainTextEdit* textDump_ = nullptr;
    QPlainTextEdit* pem_ = nullptr;
};

// Shows the certificate in `der` modally over `parent`; when the bytes are not a
// certificate, "Failed to view the certificate!" (string 113) with the error icon.
void ViewCertificate(QWidget* parent, const std::vector<unsigned char>& der);
