#pragma once

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

#include "app/ProposalModel.h"

class QPushButton;
class QTableWidget;

// Lets the user pick one of a row's renewed certificates ("Change" in the renew dialog):
// one line per certificate with its description, validity and fingerprint. "View
// certificate" shows the selected one; a double click or OK takes it.
class CChooseCertificateDlg : public QDialog {
    Q_OBJECT

  public:
    // `current` is the fingerprint selected at the start (the row's present choice).
    CChooseCertificateDlg(std::vector<RenewalChoice> choices, const std::string& current,
                          QWidget* parent = nullptr);

    // After OK: the fingerprint of the selected certificate; nothing when none was selected.
    const std::optional<std::string>& ChosenFingerprint() const { return chosen_; }

    QTableWidget* certificateList() const { return list_; }
    QPushButton* viewButton() const { return viewButton_; }
    QPushButton* okButton() const { return okButton_; }

  public slots:
    void OnOK();
    void OnView();

  private:
    int SelectedRow() const;

    std::vector<RenewalChoice> choices_;
    std::optional<std::string> chosen_;
    QTableWidget* list_ = nullptr;
    QPushButton* viewButton_ = nullptr;
    QPushButton* okButton_ = nullptr;
};
