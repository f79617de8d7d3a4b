/*
 * Wraps a front end so that the code using it needs no change: messages, questions and results go
 * straight through, and the answers come back as given. RunTasks alone does more than forward,
 * since it hands the worker a sink that watches for failed tasks. What it notes is read through
 * AnyTaskFailed once the work is done.
 */
#pragma once

#include <atomic>

#include "app/UserInterface.h"

// Passes everything on to the front end and notes whether a task of a task list failed,
// which only the progress reports tell.
class TaskFailureWatch final : public UserInterface {
  public:
    explicit TaskFailureWatch(UserInterface& inner) : inner_(inner) {}

    // Stays true after the first failure, over further task lists too, as nothing resets it; false
    // also when no task has run.
    bool AnyTaskFailed() const { return failed_.load(); }

    void ShowMessage(const std::string& text, MessageIcon icon) override {
        inner_.ShowMessage(text, icon);
    }
    void ShowPlainMessage(const std::string& text) override { inner_.ShowPlainMessage(text); }
    std::optional<std::string> ChooseFileToOpen(const std::string& filter) override {
        return inner_.ChooseFileToOpen(filter);
    }
    std::optional<std::string> AskPfxPassword(const std::string& bareFileName) override {
        return inner_.AskPfxPassword(bareFileName);
    }
    std::optional<std::string> AskPin(size_t minLength, size_t maxLength) override {
        return inner_.AskPin(minLength, maxLength);
    }
    std::optional<size_t> ChoosePersonalStore(
        const std::vector<PersonalStoreEntry>& stores) override {
        return inner_.ChoosePersonalStore(stores);
    }
    std::optional<size_t> ChooseSlot(const std::vector<std::string>& descriptions) override {
        return inner_.ChooseSlot(descriptions);
    }
    bool RunRenewStep(ProposalModel& model, const std::function<ApplyStatus()>& apply) override {
        return inner_.RunRenewStep(model, apply);
    }
    void RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                  const std::function<void(ProgressSink&)>& work) override;
    void ShowResult(const NewCertificateMap& newCertificates,
                    const RenewalOutcome& outcome) override {
        inner_.ShowResult(newCertificates, outcome);
    }

  private:
    // Held by reference: the front end must outlive this object.
    UserInterface& inner_;
    std::atomic<bool> failed_{false};
};
