/*
 * Runs a piece of work on a second thread while a modal window with a busy bar keeps the interface
 * responsive. The first showEvent queues StartWork, the worker posts kWorkDoneEvent once the work
 * has returned, and event() joins the thread, sets done_ and accepts. Until done_ is set, the
 * Cancel button, Escape and closing the window can only request cancellation; the window stays
 * until the work ends.
 */
#include "ui/CPleaseWaitDlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <system_error>

#include "DialogLayout.h"
#include "ui/DialogTexts.h"
#include "ui/MessageBoxes.h"

namespace {
// Posted by the worker when the work has returned.
constexpr QEvent::Type kWorkDoneEvent = static_cast<QEvent::Type>(QEvent::User + 7);
}  // namespace

// Returns only after the work has finished, so the work may refer to local variables of the
// caller.
void CPleaseWaitDlg::RunWhileWaiting(QWidget* parent, const std::function<void()>& work,
                                     Cancellation* cancellation) {
    CPleaseWaitDlg dialog(work, parent, cancellation);
    dialog.exec();
}

CPleaseWaitDlg::CPleaseWaitDlg(std::function<void()> work, QWidget* parent,
                               Cancellation* cancellation)
    : QDialog(parent), work_(std::move(work)), cancellation_(cancellation) {
    const DialogUnits units(font());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(ApplicationTitle());

    text_ = new QLabel(DialogText("wait.text"), this);
    text_->setObjectName(QStringLiteral("waitText"));
    text_->setAlignment(Qt::AlignCenter);
    auto* busy = new QProgressBar(this);
    // An equal minimum and maximum make the bar show activity without a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(units.Margins(7, 7, 7, 7));
    layout->setSpacing(units.Y(5));
    layout->addWidget(text_);
    layout->addWidget(busy);
    int height = 40;
    if (cancellation_ != nullptr) {
        cancel_ = MakeDialogButton(DialogText("button.cancel"), units, this);
        cancel_->setObjectName(QStringLiteral("cancelButton"));
        connect(cancel_, &QPushButton::clicked, this, &CPleaseWaitDlg::RequestCancellation);
        layout->addLayout(CentredRow({cancel_}, 5, units));
        height += 19;
    }
    setFixedSize(InitialDialogSize(*this, units, 180, height));
}

CPleaseWaitDlg::~CPleaseWaitDlg() {
    // Destroying a std::thread that is still joinable would end the program.
    if (thread_.joinable()) thread_.join();
}

void CPleaseWaitDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A window can be shown more than once, but the work must run once.
    if (started_) return;
    started_ = true;
    // Queued, so that StartWork runs inside the loop of exec(). Called directly, its fallback
    // could accept the dialog before that loop had begun.
    QMetaObject::invokeMethod(this, &CPleaseWaitDlg::StartWork, Qt::QueuedConnection);
}

void CPleaseWaitDlg::StartWork() {
    try {
        thread_ = std::thread([this] {
            if (work_) work_();
            // Widgets belong to the interface thread, so the worker only posts an event, which Qt
            // delivers there and then deletes.
            QCoreApplication::postEvent(this, new QEvent(kWorkDoneEvent));
        });
    } catch (const std::system_error&) {
        // Without a thread the work still has to be done: here, without repainting.
        if (work_) work_();
        done_ = true;
        accept();
    }
}

bool CPleaseWaitDlg::event(QEvent* event) {
    if (event->type() == kWorkDoneEvent) {
        if (thread_.joinable()) thread_.join();
        done_ = true;
        accept();
        return true;
    }
    return QDialog::event(event);
}

// Without a Cancellation this does nothing, so Escape and closing have no effect while the work
// runs.
void CPleaseWaitDlg::RequestCancellation() {
    if (cancellation_ == nullptr || done_) return;
    cancellation_->Request();
    // The window closes as soon as the work has noticed and returned.
    if (cancel_ != nullptr) cancel_->setEnabled(false);
}

void CPleaseWaitDlg::reject() {
    if (done_) {
        QDialog::reject();
    } else {
        RequestCancellation();
    }
}

void CPleaseWaitDlg::closeEvent(QCloseEvent* event) {
    if (done_) {
        QDialog::closeEvent(event);
    } else {
        RequestCancellation();
        event->ignore();
    }
}
