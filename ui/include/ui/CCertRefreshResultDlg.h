#pragma once

#include <QDialog>
#include <QSize>

#include <map>
#include <string>
#include <vector>

#include "app/ResultReport.h"
#include "certs/CertificateSet.h"
#include "ui/Icons.h"

class QLabel;
class QLineEdit;
class QPrinter;
class QPushButton;
class QScrollArea;
class QTableWidget;

// The result of a renewal in the personal store or a PFX/P12 file (dialog 129): one row
// per old certificate, done (check) or failed (cross and "failed"), with the new
// certificate that took its place, the reason of each failure below the list, and the new
// PFX file when one was written. The report can be printed or
// saved as UTF-8 text. The dialog is resizable but not below the size it opened with.
class CCertRefreshResultDlg : public QDialog {
    Q_OBJECT

  public:
    // Column positions of the list.
    enum Column {
        kStateColumn,
        kOldCertificateColumn,
        kOldFingerprintColumn,
        kNewCertificateColumn,
        kNewFingerprintColumn,
        // Only when the rows went to several stores: each row's store as people know it.
        kStoreColumn,
        kColumnCount
    };
    // Image list positions, also stored under Qt::UserRole of the state cell.
    enum Image { kDoneImage = 0, kFailedImage = 1 };

    explicit CCertRefreshResultDlg(ResultReport report, QWidget* parent = nullptr);
    CCertRefreshResultDlg(const NewCertificateMap& newCertificates,
                          const CertificateSet& processedCertificates,
                          const std::map<std::string, std::string>& renewedFingerprints,
                          const std::string& newFile, const CertificateDescriber& describe,
                          QWidget* parent = nullptr);

    // The printed and saved lines, in the current language.
    std::vector<std::string> ReportLines() const;

    QTableWidget* resultList() const { return list_; }
    // Why the failed rows failed and which stores were skipped, one line each below the
    // list; hidden when there is nothing to say.
    QLabel* failureReasons() const { return reasons_; }
    // Holds the paragraph below the list: a place of its own in the layout, scrolled when
    // the paragraph is longer than the room the screen leaves it.
    QScrollArea* failureReasonsArea() const { return reasonsArea_; }
    QLabel* pfxPathLabel() const { return pfxLabel_; }
    QLineEdit* pfxPathEdit() const { return pfxEdit_; }
    QPushButton* printButton() const { return printButton_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    const ImageList& imageList() const { return images_; }
    QSize initialSize() const { return initialSize_; }

  public slots:
    void OnPrint();
    void OnSave();

  protected:
    // The platform's save dialog (asks before replacing a file); empty when cancelled.
    virtual QString ChooseSaveFileName();

  private:
    // Gives the paragraph below the list the height its lines need at `dialogWidth` (at
    // most a few lines; more scroll).
    void FitReasonsArea(int dialogWidth);

    void FillList();
    // The platform's print dialog; false when the user cancelled.
    bool ChoosePrinter(QPrinter& printer);

    ResultReport report_;
    ImageList images_{kIconDone, kIconFailed};
    QTableWidget* list_ = nullptr;
    QLabel* reasons_ = nullptr;
    QScrollArea* reasonsArea_ = nullptr;
    QLabel* pfxLabel_ = nullptr;
    QLineEdit* pfxEdit_ = nullptr;
    QPushButton* printButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QSize initialSize_;
};
