/*
 * Polls for the active modal widget with a timer that keeps firing inside nested event loops, and
 * hands the widget to the front step when its type matches. Steps run strictly in the order they
 * were added, and busy_ keeps a second one from being taken until the queued action of the first
 * has started. Polls that find a modal widget but no matching step are counted, and past the limit
 * the test fails and the widgets are closed, so that a blocked exec() can return.
 */
#include "ModalDriver.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>

namespace {
constexpr int kPollMilliseconds = 10;
// About ten seconds without progress while a modal widget waits.
constexpr int kMaxIdlePolls = 1000;
}  // namespace

ModalDriver::ModalDriver() {
    connect(&timer_, &QTimer::timeout, this, &ModalDriver::Poll);
    timer_.start(kPollMilliseconds);
}

ModalDriver::~ModalDriver() {
    timer_.stop();
    // A step left over means that an expected dialog never appeared, which would otherwise go
    // unnoticed.
    if (!steps_.empty() && !stoppable_)
        ADD_FAILURE() << steps_.size() << " modal step(s) never ran";
}

void ModalDriver::Poll() {
    if (busy_) return;
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
        idlePolls_ = 0;
        return;
    }
    if (!steps_.empty() && steps_.front().matches(*modal)) {
        // Copied before pop_front() destroys the element; the queued lambda then keeps a copy of
        // its own.
        const Step step = steps_.front();
        steps_.pop_front();
        busy_ = true;
        idlePolls_ = 0;
        // The action runs after this poll returns, so that a modal loop it opens is
        // polled again.
        QMetaObject::invokeMethod(
            this,
            [this, step, target = QPointer<QWidget>(modal)] {
                // Cleared before the action runs, not after it: the action may open a modal loop
                // that ends only when later steps are polled.
                busy_ = false;
                if (!target || (stoppable_ && !target->isVisible())) {
                    if (!stoppable_) ADD_FAILURE() << "modal widget vanished before its step ran";
                    return;
                }
                step.run(*target);
            },
            Qt::QueuedConnection);
        return;
    }
    if (++idlePolls_ > kMaxIdlePolls) {
        ADD_FAILURE() << "modal widget left open: " << modal->metaObject()->className()
                      << (steps_.empty() ? "" : " (a step waits for another widget)");
        CloseEverything();
        idlePolls_ = 0;
    }
}

void ModalDriver::CloseEverything() {
    steps_.clear();
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->done(-1);
        } else {
            modal->close();
        }
        // A widget can refuse to close. Hiding it ends its modal state, without which this loop
        // would find the same widget again and never finish.
        if (QApplication::activeModalWidget() == modal) modal->hide();
    }
}
