/*
 * Stands in for the person at the screen: each call appends its method name to `calls`, and each
 * question takes the front of its own answer queue, or no value once that queue is empty. RunTasks
 * runs the work on a new thread and waits for it to end, then files the events as one TaskRun.
 * Those events pass through a locking sink; the lists of calls, messages and runs have no lock of
 * their own.
 */
#include "ScriptedUserInterface.h"

namespace {

// Hands the worker's events to the test: they are appended under a lock, so the order is
// the order the worker made them in.
class RecordingSink : public ProgressSink {
  public:
    // `caller` is the thread that called RunTasks, so an event recorded from it did not come from
    // the worker.
    explicit RecordingSink(std::thread::id caller) : caller_(caller) {}

    void WorkStarted() override { Record(ProgressEvent::Started()); }
    void TaskStarted(size_t index) override { Record(ProgressEvent::Task(index)); }
    void TaskEnded(size_t index, bool succeeded) override {
        Record(ProgressEvent::Ended(index, succeeded));
    }
    void WorkFinished() override { Record(ProgressEvent::Finished()); }

    // Empties the sink into `run`, so it is meant to be called once, after the worker has been
    // joined and no further event can arrive.
    void MoveInto(TaskRun& run) {
        std::lock_guard<std::mutex> lock(mutex_);
        run.events = std::move(events_);
        run.allEventsOnWorker = allOnWorker_;
    }

  private:
    void Record(ProgressEvent event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        // A single event from the calling thread clears the flag for good; nothing sets it again.
        if (std::this_thread::get_id() == caller_) allOnWorker_ = false;
    }

    std::thread::id caller_;
    std::mutex mutex_;
    std::vector<ProgressEvent> events_;
    bool allOnWorker_ = true;
};

const char* KindName(ProgressEvent::Kind kind) {
    switch (kind) {
        case ProgressEvent::Kind::WorkStarted:
            return "WorkStarted";
        case ProgressEvent::Kind::TaskStarted:
            return "TaskStarted";
        case ProgressEvent::Kind::TaskEnded:
            return "TaskEnded";
        case ProgressEvent::Kind::WorkFinished:
            return "WorkFinished";
    }
    return "?";
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup when a comparison fails, and prints for
// example "TaskEnded(2, failed)" or plain "WorkFinished".
void PrintTo(const ProgressEvent& event, std::ostream* os) {
    *os << KindName(event.kind);
    if (event.kind == ProgressEvent::Kind::TaskStarted) *os << "(" << event.index << ")";
    if (event.kind == ProgressEvent::Kind::TaskEnded) {
        *os << "(" << event.index << ", " << (event.succeeded ? "ok" : "failed") << ")";
    }
}

void ScriptedUserInterface::ShowMessage(const std::string& text, MessageIcon icon) {
    calls.push_back("ShowMessage");
    messages.push_back({text, icon});
}

void ScriptedUserInterface::ShowPlainMessage(const std::string& text) {
    calls.push_back("ShowPlainMessage");
    messages.push_back({text, std::nullopt});
}

std::optional<std::string> ScriptedUserInterface::ChooseFileToOpen(RunFile) {
    calls.push_back("ChooseFileToOpen");
    return Next(fileAnswers);
}

std::optional<SecretString> ScriptedUserInterface::AskPfxPassword(const std::string&) {
    calls.push_back("AskPfxPassword");
    std::optional<std::string> answer = Next(pfxPasswordAnswers);
    return TakeSecret(answer);
}

// The arguments are not recorded: a repeated question shows only as another "AskStorePassword" in
// `calls`, and takes the next scripted answer.
std::optional<SecretString> ScriptedUserInterface::AskStorePassword(const std::string&, bool) {
    calls.push_back("AskStorePassword");
    std::optional<std::string> answer = Next(storePasswordAnswers);
    return TakeSecret(answer);
}

std::optional<SecretString> ScriptedUserInterface::AskPin(size_t, size_t) {
    calls.push_back("AskPin");
    std::optional<std::string> answer = Next(pinAnswers);
    return TakeSecret(answer);
}

std::optional<size_t> ScriptedUserInterface::ChoosePersonalStore(
    const std::vector<PersonalStoreEntry>&) {
    calls.push_back("ChoosePersonalStore");
    return Next(storeAnswers);
}

std::optional<size_t> ScriptedUserInterface::ChooseSlot(const std::vector<std::string>&) {
    calls.push_back("ChooseSlot");
    return Next(slotAnswers);
}

bool ScriptedUserInterface::RunRenewStep(ProposalModel& model,
                                         const std::function<ApplyStatus()>& apply) {
    calls.push_back("RunRenewStep");
    // An empty std::function tests false, which selects the default: one press of OK.
    if (renewStep) return renewStep(model, apply);
    return apply() == ApplyStatus::Applied;
}

void ScriptedUserInterface::RunTasks(const std::string& title,
                                     const std::vector<std::string>& tasks,
                                     const std::function<void(ProgressSink&)>& work) {
    calls.push_back("RunTasks");
    RecordingSink sink(std::this_thread::get_id());
    // Capturing by reference holds because join() returns before `work` and `sink` go out of
    // scope. An exception that escapes `work` would end the test program, as it does in any
    // std::thread.
    std::thread worker([&work, &sink] { work(sink); });
    worker.join();
    // The empty event list and the flag are placeholders that MoveInto overwrites.
    TaskRun run{title, tasks, {}, true};
    sink.MoveInto(run);
    taskRuns.push_back(std::move(run));
}

void ScriptedUserInterface::ShowResult(const NewCertificateMap&, const RenewalOutcome&) {
    calls.push_back("ShowResult");
    ++resultsShown;
}
