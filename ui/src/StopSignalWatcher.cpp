#include "ui/StopSignalWatcher.h"

#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QWidget>

#include "common/StopRequest.h"
#include "platform/StopSignals.h"

namespace {
// A window that refuses to close while its work runs is asked again at this pace.
constexpr int kClosePeriodMilliseconds = 50;
}  // namespace

StopSignalWatcher::StopSignalWatcher() {
    closer_.setInterval(kClosePeriodMilliseconds);
    connect(&closer_, &QTimer::timeout, this, &StopSignalWatcher::CloseTopmostModalWindow);
    const int descriptor = StopSignalWakeDescriptor();
    if (descriptor >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, &StopSignalWatcher::OnWake);
    }
    // A signal that came before the watcher: the wake byte may already have been read.
    if (StopRequest::Requested()) closer_.start();
}

StopSignalWatcher::~StopSignalWatcher() = default;

void StopSignalWatcher::OnWake() {
    char bytes[64];
    while (::read(StopSignalWakeDescriptor(), bytes, sizeof bytes) > 0) {
    }
    if (StopRequest::Requested() && !closer_.isActive()) {
        closer_.start();
        CloseTopmostModalWindow();
    }
}

void StopSignalWatcher::CloseTopmostModalWindow() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    // reject() is what Escape does: a question ends as cancelled, a dialog doing work asks
    // its work to stop and stays until it has.
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    } else {
        modal->close();
    }
}
