#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "ui/Icons.h"
#include "ui/TaskListEvents.h"

class QEventLoop;
class QLabel;
class QListWidget;
class QPushButton;
class TaskWorker;

// The progress of work done on a worker thread (dialog 171): one line per task with a
// state icon (not run yet, done, failed), the running task's text in the status line and a
// small spinner while work goes on. The dialog knows nothing of the tasks: the worker
// reports through posted events (TaskListEvents.h). It can be closed only after the
// worker's completion event: OK is disabled until then, Escape and closing the window are
// ignored, and the title bar has no close button.
class CTaskListDlg : public QDialog {
    Q_OBJECT

  public:
    // The spinner's timer: its identifier and period.
    static constexpr int kSpinnerTimerId = 11223344;
    static constexpr int kSpinnerPeriodMilliseconds = 200;
    // Image list positions, also stored under Qt::UserRole of each row.
    enum Image { kNotRunImage = 0, kDoneImage = 1, kFailedImage = 2 };

    // `tasks` are the lines in the order the worker runs them; the caller keeps the list
    // alive until the dialog has closed.
    CTaskListDlg(const QString& title, const std::vector<std::string>& tasks,
                 QWidget* parent = nullptr);
    ~CTaskListDlg() override;

    // The worker, created but not started; the dialog starts it once it is shown. When it
    // cannot be started the failure is reported and OK is enabled.
    void SetWorker(TaskWorker* worker) { worker_ = worker; }

    // After the dialog has closed: waits until the worker's work has returned (events
    // keep flowing meanwhile, so a message the worker shows can be answered) and joins it.
    void WaitForWorker();

    // The spinner's next text: "|" -> "/" -> "-" -> "\" -> "|"; anything else -> "|".
    static QString NextSpinnerText(const QString& current);

    bool IsFinished() const { return finished_; }
    int RowImage(int row) const;

    QListWidget* taskList() const { return list_; }
    QLabel* spinner() const { return spinner_; }
    QLabel* statusLine() const { return status_; }
    // Below the list once the work has finished: how many tasks were done and failed.
    QLabel* summaryLine() const { return summary_; }
    QPushButton* okButton() const { return okButton_; }
    const ImageList& imageList() const { return images_; }
    bool IsSpinnerTimerActive() const { return spinnerTimer_.isActive(); }

  public slots:
    void reject() override;

  protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void OnTaskListProgress(long wParam, long lParam);
    void OnTaskListResult(long wParam, long lParam);
    void OnWorkerExited();
    void StartWorker();
    void ReportStartFailure(int error);
    void SetRowImage(long row, Image image);
    void ShowSummary();

    ImageList images_{kIconNotRun, kIconDone, kIconFailed};
    QListWidget* list_ = nullptr;
    QLabel* spinner_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QTimer spinnerTimer_;
    bool finished_ = false;
    TaskWorker* worker_ = nullptr;
    std::unique_ptr<TaskListEventPoster> poster_;
    bool startQueued_ = false;
    bool workerRunning_ = false;
    QEventLoop* waitLoop_ = nullptr;
};
