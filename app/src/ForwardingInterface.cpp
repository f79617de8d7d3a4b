/*
 * Hands each call with its arguments unchanged to inner_, which does the work. Questions whose
 * answer is optional pass through Answered on the way back, so a derived class learns of an empty
 * answer by overriding Unanswered() alone. Messages, progress and results have no answer to check
 * and go straight through.
 */
#include "ForwardingInterface.h"

void ForwardingInterface::ShowMessage(const std::string& text, MessageIcon icon) {
    inner_.ShowMessage(text, icon);
}

void ForwardingInterface::ShowPlainMessage(const std::string& text) {
    inner_.ShowPlainMessage(text);
}

void ForwardingInterface::ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file) {
    inner_.ShowFileMessage(text, icon, file);
}

void ForwardingInterface::ShowNoCertificates() {
    inner_.ShowNoCertificates();
}

std::optional<std::string> ForwardingInterface::ChooseFileToOpen(RunFile file) {
    return Answered(inner_.ChooseFileToOpen(file));
}

std::optional<SecretString> ForwardingInterface::AskPfxPassword(const std::string& pfxPath) {
    // The hook sees only whether a password came back: an empty password inside the optional still
    // counts as an answer.
    return Answered(inner_.AskPfxPassword(pfxPath));
}

std::optional<SecretString> ForwardingInterface::AskPfxPasswordAgain(const std::string& pfxPath) {
    return Answered(inner_.AskPfxPasswordAgain(pfxPath));
}

std::optional<SecretString> ForwardingInterface::AskStorePassword(const std::string& storeName,
                                                                  bool previousRefused) {
    return Answered(inner_.AskStorePassword(storeName, previousRefused));
}

std::optional<SecretString> ForwardingInterface::AskPin(size_t minLength, size_t maxLength) {
    return Answered(inner_.AskPin(minLength, maxLength));
}

std::optional<SecretString> ForwardingInterface::AskTokenPin(const TokenIdentity& token,
                                                             size_t minLength, size_t maxLength) {
    return Answered(inner_.AskTokenPin(token, minLength, maxLength));
}

std::optional<size_t> ForwardingInterface::ChoosePersonalStore(
    const std::vector<PersonalStoreEntry>& stores) {
    // The first store is index 0, and an optional holding 0 is not empty, so choosing it does not
    // call Unanswered().
    return Answered(inner_.ChoosePersonalStore(stores));
}

std::optional<size_t> ForwardingInterface::ChooseSlot(
    const std::vector<std::string>& descriptions) {
    return Answered(inner_.ChooseSlot(descriptions));
}

TokenPreselection ForwardingInterface::PreselectToken(const std::vector<TokenIdentity>& tokens) {
    // This result is no optional and skips Answered, so a derived class that wants to notice it
    // must override the method itself.
    return inner_.PreselectToken(tokens);
}

bool ForwardingInterface::RunRenewStep(ProposalModel& model,
                                       const std::function<ApplyStatus()>& apply) {
    // The model goes on by reference, so what inner_ changes in it is seen by the caller. A false
    // result does not call Unanswered().
    return inner_.RunRenewStep(model, apply);
}

void ForwardingInterface::RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                                   const std::function<void(ProgressSink&)>& work) {
    // The work is passed on as it is; questions it asks reach the hook only if it asks them
    // through this object and not through inner_.
    inner_.RunTasks(title, tasks, work);
}

void ForwardingInterface::ShowChanges(const ProposalModel& model, const RenewalOutcome& outcome) {
    inner_.ShowChanges(model, outcome);
}

void ForwardingInterface::ShowSkippedStores(const std::vector<SkippedStore>& stores) {
    inner_.ShowSkippedStores(stores);
}

void ForwardingInterface::ShowResult(const NewCertificateMap& newCertificates,
                                     const RenewalOutcome& outcome) {
    inner_.ShowResult(newCertificates, outcome);
}
