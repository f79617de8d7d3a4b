#pragma once

#include <functional>
#include <thread>

#include "app/UserInterface.h"

// The worker thread of a task list, created "suspended": the work is given at construction,
// and the thread is started only when the task list is on screen (Resume), so that the
// progress it posts always has a receiver. The destructor joins a started thread.
class TaskWorker {
  public:
    using Work = std::function<void(ProgressSink&)>;
    // Creates the thread; throws std::system_error when the system cannot.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    explicit TaskWorker(Work work, ThreadStarter starter = StartThread);
    ~TaskWorker();
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // Starts the work on its own thread, reporting to `sink`; `onExit` runs on that thread
    // after the work has returned. Returns 0, or the system's error number when the thread
    // could not be created (then nothing runs). Only the first call starts anything.
    int Resume(ProgressSink& sink, std::function<void()> onExit);

    bool Started() const { return thread_.joinable(); }

    // Waits for a started thread to end.
    void Join();

    static std::thread StartThread(std::function<void()> body);

  private:
    Work work_;
    ThreadStarter starter_;
    std::thread thread_;
    bool resumed_ = false;
};
