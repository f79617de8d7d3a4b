/*
 * Turns a worker's progress calls into events posted to the target, which must outlive the
 * poster's use. The first value tells the cases of one event type apart; the second is the task
 * index, or -1 where no single task is meant.
 */
#include "ui/TaskListEvents.h"

#include <QCoreApplication>

void TaskListEventPoster::WorkStarted() {
    Post(kTaskListProgressEvent, 0, -1);
}

void TaskListEventPoster::TaskStarted(size_t index) {
    Post(kTaskListProgressEvent, 1, static_cast<long>(index));
}

void TaskListEventPoster::TaskEnded(size_t index, bool succeeded) {
    Post(kTaskListResultEvent, succeeded ? 0 : 1, static_cast<long>(index));
}

void TaskListEventPoster::WorkFinished() {
    Post(kTaskListResultEvent, 2, -1);
}

void TaskListEventPoster::WorkerExited() {
    Post(kTaskListWorkerExitedEvent, 0, -1);
}

void TaskListEventPoster::Post(QEvent::Type type, long wParam, long lParam) {
    // Posting keeps the worker's order: each task's start arrives before its result.
    QCoreApplication::postEvent(&target_, new TaskListEvent(type, wParam, lParam));
}
