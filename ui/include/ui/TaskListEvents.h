#pragma once

#include <QEvent>

#include <cstddef>

#include "app/UserInterface.h"

class QObject;

// The messages a task list's worker posts to the dialog. They carry the same two numbers
// as the progress and result messages of the task list:
//   progress (0, -1)    work starts
//   progress (1, row)   the task in `row` starts
//   result   (0, row)   that task succeeded
//   result   (1, row)   that task failed
//   result   (2, -1)    all work finished
// plus one event of its own after the worker's work has returned.
inline constexpr QEvent::Type kTaskListProgressEvent = static_cast<QEvent::Type>(QEvent::User + 4);
inline constexpr QEvent::Type kTaskListResultEvent = static_cast<QEvent::Type>(QEvent::User + 5);
inline constexpr QEvent::Type kTaskListWorkerExitedEvent =
    static_cast<QEvent::Type>(QEvent::User + 6);

class TaskListEvent : public QEvent {
  public:
    TaskListEvent(Type type, long wParam, long lParam)
        : QEvent(type), wParam_(wParam), lParam_(lParam) {}

    long wParam() const { return wParam_; }
    long lParam() const { return lParam_; }

  private:
    long wParam_;
    long lParam_;
};

// The sink a worker reports to: every call posts the matching event to `target` (which
// must outlive the worker). Safe to call from any thread; never touches a widget.
class TaskListEventPoster : public ProgressSink {
  public:
    explicit TaskListEventPoster(QObject& target) : target_(target) {}

    void WorkStarted() override;
    void TaskStarted(size_t index) override;
    void TaskEnded(size_t index, bool succeeded) override;
    void WorkFinished() override;
    // Posted after the work has returned.
    void WorkerExited();

  private:
    void Post(QEvent::Type type, long wParam, long lParam);

    QObject& target_;
};
