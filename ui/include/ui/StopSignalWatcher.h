#pragma once

#include <QObject>
#include <QTimer>

#include <memory>

class QSocketNotifier;

// A stop request from outside (SIGINT, SIGTERM, SIGHUP, see platform/StopSignals.h) ends the
// desktop run as Cancel would: while it lives, once the request is made, every modal window
// is closed as it comes up, the topmost first. Windows that stand for work under way (the
// progress list of the card, the wait for the repository) close only when their work has
// ended, which notices the request by itself; so the step under way ends cleanly, the
// workflow writes the run's end event, and the store choice closes last.
class StopSignalWatcher : public QObject {
  public:
    StopSignalWatcher();
    ~StopSignalWatcher() override;
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  private:
    void OnWake();
    void CloseTopmostModalWindow();

    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer closer_;
};
