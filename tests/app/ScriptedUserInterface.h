#pragma once

// A UserInterface for tests: answers come from scripts set by the test, every call is
// recorded, and RunTasks runs the work on a real thread of its own and records the
// progress events in the order they arrive.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/UserInterface.h"

struct ProgressEvent {
    enum class Kind { WorkStarted, TaskStarted, TaskEnded, WorkFinished };
    Kind kind;
    size_t index = 0;        // TaskStarted, TaskEnded
    bool succeeded = false;  // TaskEnded

    static ProgressEvent Started() { return {Kind::WorkStarted, 0, false}; }
    static ProgressEvent Task(size_t index) { return {Kind::TaskStarted, index, false}; }
    static ProgressEvent Ended(size_t index, bool succeeded) {
        return {Kind::TaskEnded, index, succeeded};
    }
    static ProgressEvent Finished() { return {Kind::WorkFinished, 0, false}; }

    bool operator==(const ProgressEvent&) const = default;
};
void PrintTo(const ProgressEvent& event, std::ostream* os);

// One RunTasks call as it was seen.
struct TaskRun {
    std::string title;
    std::vector<std::string> tasks;
    std::vector<ProgressEvent> events;
    bool allEventsOnWorker = true;  // every event came from the worker thread
};

struct ShownMessage {
    std::string text;
    std::optional<MessageIcon> icon;  // none for a plain message
    bool operator==(const ShownMessage&) const = default;
};

class ScriptedUserInterface : public UserInterface {
  public:
    // The renew step: by default calls `apply` once and ends with OK when it answered
    // Applied, with Cancel otherwise. A test replaces it to tick, untick or change rows.
    using RenewStepScript =
        std::function<bool(ProposalModel& model, const std::function<ApplyStatus()>& apply)>;

    RenewStepScript renewStep;
    std::deque<std::optional<std::string>> fileAnswers;
    std::deque<std::optional<std::string>> pfxPasswordAnswers;
    std::deque<std::optional<std::string>> storePasswordAnswers;
    std::deque<std::optional<std::string>> pinAnswers;
    std::deque<std::optional<size_t>> slotAnswers;
    std::deque<std::optional<size_t>> storeAnswers;

    // What happened, in order.
    std::vector<ShownMessage> messages;
    std::vector<std::string> calls;  // names of the methods called
    std::vector<TaskRun> taskRuns;
    size_t resultsShown = 0;

    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void ShowPlainMessage(const std::string& text) override;
    std::optional<std::string> ChooseFileToOpen(RunFile file) override;
    std::optional<SecretString> AskPfxPassword(const std::string& pfxPath) override;
    std::optional<SecretString> AskStorePassword(const std::string& storeName,
                                                 bool previousRefused) override;
    std::optional<SecretString> AskPin(size_t minLength, size_t maxLength) override;
    std::optional<size_t> ChoosePersonalStore(
        const std::vector<PersonalStoreEntry>& stores) override;
    std::optional<size_t> ChooseSlot(const std::vector<std::string>& descriptions) override;
    bool RunRenewStep(ProposalModel& model, const std::function<ApplyStatus()>& apply) override;
    void RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                  const std::function<void(ProgressSink&)>& work) override;
    void ShowResult(const NewCertificateMap& newCertificates,
                    const RenewalOutcome& outcome) override;

  private:
    template <typename T>
    static std::optional<T> Next(std::deque<std::optional<T>>& answers) {
        if (answers.empty()) return std::nullopt;
        std::optional<T> answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};
