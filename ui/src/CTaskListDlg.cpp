/*
 * Shows a list of tasks while a worker carries them out, and holds the user there until the work
 * is over. Showing the dialog queues StartWorker, which resumes the worker with a poster; its
 * reports come back as custom events that event() passes to the progress, result and exit
 * handlers. Result code 2 stops the spinner, shows the counts and enables OK. The end of the work
 * and the end of the thread are tracked apart: finished_ decides whether the dialog may close,
 * workerRunning_ whether WaitForWorker still has to run an event loop.
 */
#include "ui/CTaskListDlg.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "DialogLayout.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "platform/ApiError.h"
#include "ui/DialogTexts.h"
#include "ui/QtText.h"
#include "ui/TaskWorker.h"

namespace {

constexpr unsigned kStringSummary = 952;

}  // namespace

CTaskListDlg::CTaskListDlg(const QString& title, const std::vector<std::string>& tasks,
                           QWidget* parent)
    : QDialog(parent) {
    const DialogUnits units(font());
    // A title bar without a close button: the dialog closes only through OK.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(title);

    spinner_ = new QLabel(this);
    spinner_->setObjectName(QStringLiteral("spinner"));
    spinner_->setAlignment(Qt::AlignCenter);
    spinner_->setFixedWidth(units.X(8));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("statusLine"));
    status_->setTextFormat(Qt::PlainText);
    status_->setMinimumWidth(units.X(286));
    // Ignoring the size hint horizontally keeps a long task name from asking for more width than
    // the fixed-size dialog has.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("taskList"));
    list_->setMinimumSize(units.Size(297, 124));
    list_->setIconSize(images_.imageSize());
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setUniformItemSizes(true);
    for (const std::string& task : tasks) {
        auto* item = new QListWidgetItem(images_.icon(kNotRunImage), ToQString(task), list_);
        // The state is kept as a number beside the icon, because RowImage and ShowSummary read it
        // back and an icon cannot be compared.
        item->setData(Qt::UserRole, static_cast<int>(kNotRunImage));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }

    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("summaryLine"));
    summary_->setTextFormat(Qt::PlainText);
    summary_->setWordWrap(true);
    summary_->setVisible(false);

    okButton_ = MakeDialogButton(DialogText("button.ok"), units, this);
    okButton_->setObjectName(QStringLiteral("okButton"));
    okButton_->setDefault(true);
    // The click goes straight to accept(), which does not look at finished_, so the disabled
    // button is what keeps this way out shut until result code 2.
    okButton_->setEnabled(false);
    connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(units.X(3));
    statusRow->addWidget(spinner_);
    statusRow->addWidget(status_, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(units.Margins(7, 7, 7, 7));
    layout->setSpacing(units.Y(5));
    layout->addLayout(statusRow);
    layout->addWidget(list_, 1);
    layout->addWidget(summary_);
    layout->addSpacing(units.Y(7));
    layout->addLayout(CentredRow({okButton_}, 0, units));

    spinnerTimer_.setInterval(kSpinnerPeriodMilliseconds);
    // Each tick arrives as the spinner's own timer event, whose identifier tests may post.
    connect(&spinnerTimer_, &QTimer::timeout, this, [this] {
        QTimerEvent tick(kSpinnerTimerId);
        // Calling event() directly handles the tick at once, by way of QDialog::event and
        // timerEvent.
        event(&tick);
    });

    setFixedSize(InitialDialogSize(*this, units, 311, 177));
}

CTaskListDlg::~CTaskListDlg() {
    // The worker reports to this dialog: it must have ended before the dialog goes.
    if (worker_ != nullptr) worker_->Join();
}

// The cycle is "|", "/", "-", "\". Any other text leads to "|", so both the backslash and the
// empty label left by clear() start it afresh.
QString CTaskListDlg::NextSpinnerText(const QString& current) {
    if (current == QStringLiteral("|")) return QStringLiteral("/");
    if (current == QStringLiteral("/")) return QStringLiteral("-");
    if (current == QStringLiteral("-")) return QStringLiteral("\\");
    return QStringLiteral("|");
}

// Gives the state number stored with the row, or -1 when the list has no such row.
int CTaskListDlg::RowImage(int row) const {
    const QListWidgetItem* item = list_->item(row);
    return item == nullptr ? -1 : item->data(Qt::UserRole).toInt();
}

void CTaskListDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A repeated show must not queue a second start. Without a worker the flag stays unset, so a
    // later show can still start one.
    if (worker_ == nullptr || startQueued_) return;
    startQueued_ = true;
    // The worker starts when the dialog's window is on screen and modal, so everything it
    // reports, and a failure to start it, has the dialog to go to.
    QMetaObject::invokeMethod(this, &CTaskListDlg::StartWorker, Qt::QueuedConnection);
}

void CTaskListDlg::StartWorker() {
    // An existing poster means a start was already attempted, whether it succeeded or not.
    if (worker_ == nullptr || poster_ != nullptr) return;
    // The dialog owns the poster because the worker goes on using it after this method returns;
    // the destructor joins the worker before the members are destroyed.
    poster_ = std::make_unique<TaskListEventPoster>(*this);
    TaskListEventPoster* poster = poster_.get();
    const int error = worker_->Resume(*poster, [poster] { poster->WorkerExited(); });
    if (error == 0) {
        workerRunning_ = true;
    } else {
        ReportStartFailure(error);
    }
}

void CTaskListDlg::ReportStartFailure(int error) {
    ReportApiError("pthread_create", error, true);
    // Nothing will run: the dialog ends as after the worker's completion, with every task
    // left as not run.
    OnTaskListResult(2, -1);
}

bool CTaskListDlg::event(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == kTaskListProgressEvent || type == kTaskListResultEvent) {
        // The cast depends on these two event types being carried by TaskListEvent objects alone.
        const auto* message = static_cast<const TaskListEvent*>(event);
        if (type == kTaskListProgressEvent) {
            OnTaskListProgress(message->wParam(), message->lParam());
        } else {
            OnTaskListResult(message->wParam(), message->lParam());
        }
        return true;
    }
    if (type == kTaskListWorkerExitedEvent) {
        OnWorkerExited();
        return true;
    }
    return QDialog::event(event);
}

// Code 0 announces the start of the work, code 1 the task now in hand, with its row in lParam. The
// row is checked as a long before it is narrowed to int, and a row outside the list leaves the
// status line as it was.
void CTaskListDlg::OnTaskListProgress(long wParam, long lParam) {
    if (wParam == 0) {
        finished_ = false;
        spinnerTimer_.start();
    } else if (wParam == 1) {
        const QListWidgetItem* item = lParam >= 0 && lParam < list_->count()
                                          ? list_->item(static_cast<int>(lParam))
                                          : nullptr;
        if (item != nullptr) status_->setText(item->text());
    }
}

// Codes 0 and 1 mark the row in lParam as done or failed; code 2 ends the whole run, and other
// codes are ignored.
void CTaskListDlg::OnTaskListResult(long wParam, long lParam) {
    switch (wParam) {
        case 0:
            SetRowImage(lParam, kDoneImage);
            break;
        case 1:
            SetRowImage(lParam, kFailedImage);
            break;
        case 2:
            finished_ = true;
            spinnerTimer_.stop();
            spinner_->clear();
            status_->clear();
            ShowSummary();
            okButton_->setEnabled(true);
            // Focus comes after enabling, since a disabled button cannot take it.
            okButton_->setFocus();
            break;
        default:
            break;
    }
}

// Counts from the stored row states. Rows left as not run enter neither figure: of five tasks with
// three done and one failed, the text is given 3 and 1.
void CTaskListDlg::ShowSummary() {
    std::size_t done = 0;
    std::size_t failed = 0;
    for (int row = 0; row < list_->count(); ++row) {
        const int image = RowImage(row);
        if (image == kDoneImage) ++done;
        if (image == kFailedImage) ++failed;
    }
    summary_->setText(ToQString(
        VtrCommon::FormatText(VtrCommon::LoadString(kStringSummary).c_str(), done, failed)));
    summary_->setVisible(true);
}

void CTaskListDlg::SetRowImage(long row, Image image) {
    if (row < 0 || row >= list_->count()) return;
    QListWidgetItem* item = list_->item(static_cast<int>(row));
    // Icon and stored number must change together, or the summary would disagree with what the
    // list shows.
    item->setIcon(images_.icon(image));
    item->setData(Qt::UserRole, static_cast<int>(image));
}

void CTaskListDlg::timerEvent(QTimerEvent* event) {
    // A tick that was already on its way when the work finished changes nothing.
    if (event->timerId() == kSpinnerTimerId && !finished_) {
        spinner_->setText(NextSpinnerText(spinner_->text()));
    }
    QDialog::timerEvent(event);
}

void CTaskListDlg::reject() {
    // Escape closes the dialog only once the work has finished.
    if (finished_) QDialog::reject();
}

void CTaskListDlg::closeEvent(QCloseEvent* event) {
    if (finished_) {
        QDialog::closeEvent(event);
    } else {
        // An ignored close event leaves the dialog open, for instance when the window manager asks
        // it to close during the work.
        event->ignore();
    }
}

void CTaskListDlg::OnWorkerExited() {
    workerRunning_ = false;
    // A loop exists only while WaitForWorker is waiting. If the exit is reported earlier, the
    // cleared flag makes that method skip its loop.
    if (waitLoop_ != nullptr) waitLoop_->quit();
}

// Closing the dialog does not prove that the thread has ended, since OK is enabled by result code
// 2 and the exit is a separate event. That event is only seen while events are being dispatched,
// hence the nested loop before the join.
void CTaskListDlg::WaitForWorker() {
    if (worker_ == nullptr) return;
    if (workerRunning_) {
        QEventLoop loop;
        waitLoop_ = &loop;
        loop.exec();
        // The pointer refers to a local loop, so it is cleared before that loop goes out of scope.
        waitLoop_ = nullptr;
    }
    worker_->Join();
}
