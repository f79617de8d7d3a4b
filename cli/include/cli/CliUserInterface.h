#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "app/StructuredOutput.h"
#include "app/UserInterface.h"
#include "cli/CliOptions.h"
#include "cli/SecretAnswer.h"
#include "cli/Terminal.h"

// The renewal workflow's questions answered from the command line and the terminal:
// files from the options, secrets from files or typed without echo, the renew step as a
// printed table with a y/N question, progress and the result report on `out`, messages on
// `err` prefixed by their kind.
class CliUserInterface final : public UserInterface {
  public:
    CliUserInterface(const CliOptions& options, Terminal& terminal, std::ostream& out,
                     std::ostream& err);

    // Reads the secret files named by the options; false, with the reason, when one cannot
    // be read.
    bool LoadSecretFiles(std::string& error);

    // A question could not be answered the way the options ask (no terminal for the slot
    // question, a slot position outside the list): the run stopped as a usage error.
    bool UsageError() const { return usageError_; }
    // Ctrl-C was pressed at a question: the run stopped there.
    bool Interrupted() const;

    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void ShowPlainMessage(const std::string& text) override;
    void ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file) override;
    void ShowNoCertificates() override;
    std::optional<std::string> ChooseFileToOpen(RunFile file) override;
    std::optional<SecretString> AskPfxPassword(const std::string& pfxPath) override;
    // The password of the NSS database (or of a token it reaches): --password-file's line,
    // or asked on the terminal without echo; after a refused answer "error: Incorrect
    // password!" comes first.
    std::optional<SecretString> AskStorePassword(const std::string& storeName,
                                                 bool previousRefused) override;
    std::optional<SecretString> AskPin(size_t minLength, size_t maxLength) override;
    // The PIN of one token: --pin-file's line that names it (its label or a PKCS#11 URI),
    // else the file's first line, or typed on the terminal with the token named.
    std::optional<SecretString> AskTokenPin(const TokenIdentity& token, size_t minLength,
                                            size_t maxLength) override;
    // "error: Incorrect password!" before the question again (a password file is not asked
    // twice: its refusal is told next).
    std::optional<SecretString> AskPfxPasswordAgain(const std::string& pfxPath) override;
    std::optional<size_t> ChoosePersonalStore(
        const std::vector<PersonalStoreEntry>& stores) override;
    TokenPreselection PreselectToken(const std::vector<TokenIdentity>& tokens) override;
    std::optional<size_t> ChooseSlot(const std::vector<std::string>& descriptions) override;
    bool MayChangeStores() const override { return !options_.dryRun; }
    bool RunRenewStep(ProposalModel& model, const std::function<ApplyStatus()>& apply) override;
    void RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                  const std::function<void(ProgressSink&)>& work) override;
    void ShowChanges(const ProposalModel& model, const RenewalOutcome& outcome) override;
    void ShowResult(const NewCertificateMap& newCertificates,
                    const RenewalOutcome& outcome) override;
    // One warning line per skipped store.
    void ShowSkippedStores(const std::vector<SkippedStore>& stores) override;

    // No certificate had a renewal to propose ("There are no certificates!", or proposals
    // that all say there is nothing to do).
    bool NothingToRenew() const { return nothingToRenew_; }
    // The report named by --report could not be written.
    bool ReportFailed() const { return reportFailed_; }
    // The last error told on standard error (a usage error too), unescaped; empty when none.
    const std::string& LastError() const { return lastError_; }
    // The run as a document: the proposals, and after the apply step the outcome.
    RenewalDocument Document(int exitStatus) const;

    // The same as a message box's text on `err`: "<kind>: <text>".
    void PrintMessage(const std::string& kind, const std::string& text);

  private:
    // Where the texts for people go: standard output, or standard error when standard
    // output carries the JSON document.
    std::ostream& Text() const;
    std::string SourceText() const;
    // The file of the run the options named, as given.
    const std::optional<std::string>& NamedFile(RunFile file) const;
    // The PFX file the options named, absolute; empty when none was.
    std::string NamedPfxFile() const;
    void TickOnlyChosenRows(ProposalModel& model);
    bool Confirmed();
    void StopWithUsageError(const std::string& text);
    // Asks for a PIN until its length fits: of `token`, or of the one token of the run.
    std::optional<SecretString> AskPinOf(const TokenIdentity* token, size_t minLength,
                                         size_t maxLength);
    // After a question: an interruption is logged and told once.
    void NoteInterruption();
    // A question got no answer: cancelled at a terminal, else `needed` says what to give.
    void TellUnanswered(const std::string& needed);
    // The --password-file answer did not open the store or file named: told and logged once.
    void TellFilePasswordRefused(const std::string& storeName);
    // Asks for a position 1..count with the prompt of string `promptString` (which takes the
    // count); nothing on an empty answer or the end of input.
    std::optional<size_t> AskPosition(unsigned promptString, size_t count);

    const CliOptions& options_;
    // The certificate file of a one-store renewal of a PEM file (the first --pem).
    std::optional<std::string> pemFile_;
    Terminal& terminal_;
    std::ostream& out_;
    std::ostream& err_;
    SecretAnswer password_;
    SecretAnswer pin_;
    bool usageError_ = false;
    bool interruptionNoted_ = false;
    bool nothingToRenew_ = false;
    bool reportFailed_ = false;
    std::string lastError_;
    bool applied_ = false;
    std::optional<std::string> location_;  // the store's location as the renew step saw it
    std::string newFile_;
    std::vector<RenewalRowRecord> rows_;
};
