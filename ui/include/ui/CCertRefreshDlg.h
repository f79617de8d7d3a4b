#pragma once

#include <QDialog>

#include <functional>

class QAction;
class QComboBox;
class QPushButton;

// How one renewal run started from the store choice ended.
enum class WorkflowRunEnd {
    StoppedEarly,        // a message or a cancelled prompt: the store choice stays open
    ReachedRenewDialog,  // the renew dialog was shown: the store choice closes
};

// Runs one renewal for the chosen store position (0 personal store, 1 PFX/P12 file,
// 2 smart card) with `parent` as the parent of its dialogs and message boxes.
using WorkflowRunner = std::function<WorkflowRunEnd(int storeChoice, QWidget& parent)>;

// The store choice, the application's only main window (dialog 102): a prompt, the list
// of the three stores, OK (runs the workflow) and Cancel (ends the program). The About box
// is offered from the context menu and with F1.
class CCertRefreshDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CCertRefreshDlg(QWidget* parent = nullptr);

    void SetWorkflowRunner(WorkflowRunner runner) { runner_ = std::move(runner); }

    // The selected store position, -1 when none is selected.
    int StoreChoice() const;

    QComboBox* storeCombo() const { return storeCombo_; }
    // Null when string 101 is empty.
    QAction* aboutAction() const { return aboutAction_; }

  public slots:
    void OnOK();
    void OnAbout();

  private:
    QComboBox* storeCombo_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QAction* aboutAction_ = nullptr;
    WorkflowRunner runner_;
};
