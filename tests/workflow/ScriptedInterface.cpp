/*
 * Plays the person in front of the program: the overrides log the call, keep what they were given,
 * and take the answer to a question from a queue the test filled beforehand. Next serves those
 * queues, so a script that has run out acts like someone who cancels. The renew step and the task
 * list go further and run the workflow's own callbacks, storing what these return or report.
 * MessageBoxCapture does the same recording for boxes sent through the platform handler, which
 * bypass the interface object.
 */
#include "ScriptedInterface.h"

#include <filesystem>
#include <thread>

#include "platform/MessageBox.h"

namespace {

template <typename T>
std::optional<T> Next(std::deque<std::optional<T>>& queue) {
    // A queued nullopt and an exhausted queue look alike to the caller. With {"a", nullopt}
    // queued, the calls return "a", then nullopt, then nullopt again without touching the queue.
    if (queue.empty()) return std::nullopt;
    std::optional<T> answer = queue.front();
    queue.pop_front();
    return answer;
}

// Keeps a reference to the caller's vector, which must outlive the sink. Only task ends are
// stored, in the order they are reported, which need not be index order.
class RecordingSink final : public ProgressSink {
  public:
    explicit RecordingSink(std::vector<std::pair<size_t, bool>>& results) : results_(results) {}
    void WorkStarted() override {}
    void TaskStarted(size_t) override {}
    void TaskEnded(size_t index, bool succeeded) override {
        results_.emplace_back(index, succeeded);
    }
    void WorkFinished() override {}

  private:
    std::vector<std::pair<size_t, bool>>& results_;
};

}  // namespace

void ScriptedInterface::ShowMessage(const std::string& text, MessageIcon icon) {
    calls.push_back("ShowMessage");
    messages.push_back({text, icon});
}

void ScriptedInterface::ShowPlainMessage(const std::string& text) {
    calls.push_back("ShowPlainMessage");
    messages.push_back({text, std::nullopt});
}

void ScriptedInterface::ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file) {
    // The kind goes to its own list and the rest is left to ShowMessage, so `calls` reads
    // "ShowMessage" for a file message too.
    fileMessages.push_back(file);
    ShowMessage(text, icon);
}

void ScriptedInterface::ShowNoCertificates() {
    ++noCertificates;
    // The base class version still runs; the counter is what tells this call apart, as no name is
    // logged here.
    UserInterface::ShowNoCertificates();
}

std::optional<std::string> ScriptedInterface::ChooseFileToOpen(RunFile file) {
    calls.push_back("ChooseFileToOpen");
    fileKinds.push_back(file);
    return Next(files);
}

std::optional<SecretString> ScriptedInterface::AskPfxPassword(const std::string& pfxPath) {
    calls.push_back("AskPfxPassword");
    // Only the last path component is kept: /tmp/x/user.p12 is recorded as user.p12.
    passwordNames.push_back(std::filesystem::path(pfxPath).filename().string());
    std::optional<std::string> answer = Next(passwords);
    return TakeSecret(answer);
}

std::optional<SecretString> ScriptedInterface::AskStorePassword(const std::string& storeName,
                                                                bool previousRefused) {
    calls.push_back("AskStorePassword");
    storePasswordQuestions.emplace_back(storeName, previousRefused);
    std::optional<std::string> answer = Next(storePasswords);
    return TakeSecret(answer);
}

std::optional<SecretString> ScriptedInterface::AskPin(size_t minLength, size_t maxLength) {
    calls.push_back("AskPin");
    pinLengths.emplace_back(minLength, maxLength);
    std::optional<std::string> answer = Next(pins);
    return TakeSecret(answer);
}

std::optional<size_t> ScriptedInterface::ChoosePersonalStore(
    const std::vector<PersonalStoreEntry>& offered) {
    calls.push_back("ChoosePersonalStore");
    std::vector<std::string> names;
    for (const PersonalStoreEntry& store : offered) names.push_back(store.name);
    storeLists.push_back(std::move(names));
    // The answer is a position in `offered`, handed back as scripted, so the test must queue an
    // index that fits the list.
    return Next(stores);
}

std::optional<size_t> ScriptedInterface::ChooseSlot(const std::vector<std::string>& descriptions) {
    calls.push_back("ChooseSlot");
    slotLists.push_back(descriptions);
    return Next(slots);
}

bool ScriptedInterface::RunRenewStep(ProposalModel& model,
                                     const std::function<ApplyStatus()>& apply) {
    calls.push_back("RunRenewStep");
    // Counted before the callback, so it is the number of rows the workflow proposed. The callback
    // also runs when the step is then cancelled.
    proposalRows = model.RowCount();
    if (onProposals) onProposals(model);
    if (renewAction == RenewAction::Cancel) return false;
    // Apply is called once, with no retry. A status other than Applied is recorded and makes the
    // step return false.
    applyResults.push_back(apply());
    return applyResults.back() == ApplyStatus::Applied;
}

void ScriptedInterface::RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                                 const std::function<void(ProgressSink&)>& work) {
    calls.push_back("RunTasks");
    taskTitles.push_back(title);
    taskLines.insert(taskLines.end(), tasks.begin(), tasks.end());
    RecordingSink sink(taskResults);
    // The work runs on a second thread but is joined at once, so the captured references stay
    // valid and `taskResults` is complete on return. An exception leaving `work` would end the
    // process, since nothing catches it on that thread.
    std::thread worker([&] { work(sink); });
    worker.join();
}

void ScriptedInterface::ShowResult(const NewCertificateMap&, const RenewalOutcome& outcome) {
    calls.push_back("ShowResult");
    shownOutcome = outcome;
}

MessageBoxCapture::MessageBoxCapture() {
    // The handler holds a bare `this`, so the object must stay at its address while registered.
    SetMessageBoxHandler([this](const std::string& text, MessageIcon icon) {
        boxes.push_back({text, icon});
    });
}

MessageBoxCapture::~MessageBoxCapture() {
    // Runs before `boxes` is destroyed, so no later box is written to a dead vector. An earlier
    // handler is not restored, so two captures must not overlap.
    SetMessageBoxHandler(nullptr);
}
