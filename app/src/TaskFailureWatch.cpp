/*
 * Slips a sink of its own between the worker and the front end's sink while a task list runs, so
 * that a failed task sets the flag and the front end still gets its reports.
 */
#include "TaskFailureWatch.h"

namespace {

// Forwards the worker's reports and notes a failed task on the way.
class WatchingSink final : public ProgressSink {
  public:
    WatchingSink(ProgressSink& inner, std::atomic<bool>& failed) : inner_(inner), failed_(failed) {}

    void WorkStarted() override { inner_.WorkStarted(); }
    void TaskStarted(size_t index) override { inner_.TaskStarted(index); }
    void TaskEnded(size_t index, bool succeeded) override {
        if (!succeeded) failed_.store(true);
        inner_.TaskEnded(index, succeeded);
    }
    void WorkFinished() override { inner_.WorkFinished(); }

  private:
    ProgressSink& inner_;
    std::atomic<bool>& failed_;
};

}  // namespace

void TaskFailureWatch::RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                                const std::function<void(ProgressSink&)>& work) {
    inner_.RunTasks(title, tasks, [this, &work](ProgressSink& sink) {
        // The sink and the captured work live only for this call, so the front end must finish the
        // work before its RunTasks returns.
        WatchingSink watching(sink, failed_);
        work(watching);
    });
}
