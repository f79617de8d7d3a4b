#pragma once

#include <QObject>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>

// Drives modal dialogs and message boxes from inside their own event loops. Each step
// waits until a widget of its type is the active modal widget and then runs its action
// (queued, so that a nested modal loop the action opens can be driven as well).
//
// A failed check inside an action only leaves the action, so a dialog might never close:
// when nothing happens for a long while and a modal widget is still open, the driver
// records a failure and closes every open modal widget with done(-1).
class ModalDriver : public QObject {
  public:
    ModalDriver();
    ~ModalDriver() override;

    template <typename T>
    ModalDriver& Then(std::function<void(T&)> action) {
        steps_.push_back(Step{[](QWidget& widget) { return qobject_cast<T*>(&widget) != nullptr; },
                              [action](QWidget& widget) { action(*qobject_cast<T*>(&widget)); }});
        return *this;
    }

    bool AllStepsRan() const { return steps_.empty(); }

    // The run may be stopped from outside (a signal closes its windows): steps left over and
    // a window closed before its step ran are then no failure.
    void AllowStopFromOutside() { stoppable_ = true; }

  private:
    void Poll();
    void CloseEverything();

    struct Step {
        std::function<bool(QWidget&)> matches;
        std::function<void(QWidget&)> run;
    };
    std::deque<Step> steps_;
    QTimer timer_;
    int idlePolls_ = 0;
    bool busy_ = false;
    bool stoppable_ = false;
};
