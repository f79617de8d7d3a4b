/*
 * Runs one piece of work on a thread, at most once, and joins it on destruction. The sink is held
 * by reference and must live until then.
 */
#include "ui/TaskWorker.h"

#include <cerrno>
#include <system_error>
#include <utility>

TaskWorker::TaskWorker(Work work, ThreadStarter starter)
    : work_(std::move(work)), starter_(std::move(starter)) {}

TaskWorker::~TaskWorker() {
    Join();
}

std::thread TaskWorker::StartThread(std::function<void()> body) {
    return std::thread(std::move(body));
}

int TaskWorker::Resume(ProgressSink& sink, std::function<void()> onExit) {
    if (resumed_) return 0;
    resumed_ = true;
    try {
        thread_ = starter_([this, &sink, onExit = std::move(onExit)] {
            if (work_) work_(sink);
            if (onExit) onExit();
        });
    } catch (const std::system_error& error) {
        // Zero means success to the caller, so an error without a code becomes EAGAIN.
        return error.code().value() != 0 ? error.code().value() : EAGAIN;
    }
    return 0;
}

void TaskWorker::Join() {
    if (thread_.joinable()) thread_.join();
}
