#pragma once

#include <QDialog>
#include <QSize>

#include <functional>

#include "app/ProposalModel.h"
#include "app/UserInterface.h"

class CLinkListCtrl;
class QCheckBox;
class QPushButton;

// The renewal proposals (dialog 170): one row per old certificate (or card key without
// one) with what would be done to it. The dialog only shows the proposal model and passes
// the user's actions on to it: ticking rows, "Advanced view" (label, identifier and
// "Change" on the card; "Change" for the personal store and PFX files), clicking a
// certificate to view it, and "Change" to pick another renewed certificate. OK runs the
// apply step; when that answers "nothing to do" the dialog stays open.
// The dialog is resizable: the list grows with it and OK and Cancel keep to the lower
// right corner; it cannot be made smaller than it opened.
class CRenewCertificatesDlg : public QDialog {
    Q_OBJECT

  public:
    using ApplyStep = std::function<ApplyStatus()>;

    // `model` must outlive the dialog.
    CRenewCertificatesDlg(ProposalModel& model, ApplyStep apply, QWidget* parent = nullptr);

    CLinkListCtrl* list() const { return list_; }
    QCheckBox* advancedViewBox() const { return advancedView_; }
    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QSize initialSize() const { return initialSize_; }

  public slots:
    void OnOK();
    void OnAdvancedView(bool on);
    // A click on the text of a cell: a certificate cell opens the viewer, "Change" the
    // chooser. Other cells and cells that are not links do nothing.
    void OnCellTextClicked(int row, int column);

  private:
    void FillRow(int row);
    void UpdateLinks(int row);
    void ShowColumns();
    void OnChange(int row);
    void OnCheckChanged(int row);
    // Widens the dialog (within the screen) until the list shows every column whole.
    void GrowToShowColumns();

    ProposalModel& model_;
    ApplyStep apply_;
    CLinkListCtrl* list_ = nullptr;
    QCheckBox* advancedView_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QSize initialSize_;
    bool filling_ = false;
};
