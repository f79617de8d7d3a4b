#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/PersonalStores.h"
#include "app/RenewalOutcome.h"
#include "app/TokenName.h"
#include "certs/CertificateSet.h"
#include "common/SecretString.h"
#include "platform/MessageBox.h"

class ProposalModel;

// Receives the card worker's progress. The four events mirror the progress dialog's
// messages: work starts; task `index` starts; task `index` ended; all work finished.
// Called from the worker thread: implementations hand the events over to their own thread.
class ProgressSink {
  public:
    virtual void WorkStarted() = 0;
    virtual void TaskStarted(size_t index) = 0;
    virtual void TaskEnded(size_t index, bool succeeded) = 0;
    virtual void WorkFinished() = 0;

  protected:
    ~ProgressSink() = default;
};

// What the apply step tells the renew step after OK.
enum class ApplyStatus {
    Applied,      // the outcome is final; the renew step ends with OK
    NothingToDo,  // store mode with nothing ticked: "Nothing to do!" was shown, stay open
    Cancelled     // a prompt the change needed was cancelled: the step ends as cancelled
};

// A token named before the run (a script's --token or --slot): none, so the person is asked
// when there are several; the one at `position`; or none that fits, and the run stops (the
// front end has said why).
struct TokenPreselection {
    enum class Kind { Ask, Chosen, Stop };
    Kind kind = Kind::Ask;
    size_t position = 0;
};

// A file the person chooses or names for a run: the workflow says which, the front end
// words the chooser and names the file in messages about it.
enum class RunFile {
    PfxFile,  // the PFX/P12 file to renew
    ZipFile,  // the ZIP archive of renewed certificates
    PemFile,  // the PEM or DER certificate file to renew
};

// Everything the renewal workflow asks of the person at the keyboard. The desktop front end
// implements it with dialogs, the headless front end with the terminal and options.
class UserInterface {
  public:
    virtual ~UserInterface() = default;

    // A message with an OK button; waits until it is dismissed.
    virtual void ShowMessage(const std::string& text, MessageIcon icon) = 0;
    // A message without an icon (plain box).
    virtual void ShowPlainMessage(const std::string& text) = 0;

    // A message about the `file` of the run (it cannot be opened or read): front ends that
    // know the file may name it. By default the message alone.
    virtual void ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file);

    // The store or the lookup gave no certificate to renew ("There are no certificates!" as
    // a plain message by default).
    virtual void ShowNoCertificates();

    // Open-file chooser for the `file` of the run. Returns the full path, or nothing when
    // cancelled.
    virtual std::optional<std::string> ChooseFileToOpen(RunFile file) = 0;

    // Password for a PKCS#12 file: `pfxPath` as given or chosen, shown with its bare file
    // name only; UTF-8, nothing on cancel.
    virtual std::optional<SecretString> AskPfxPassword(const std::string& pfxPath) = 0;

    // The password of the same PKCS#12 file again, after it refused the previous answer. By
    // default "Incorrect password!" about the file, then the question; a front end may tell
    // it inside the question.
    virtual std::optional<SecretString> AskPfxPasswordAgain(const std::string& pfxPath);

    // Password for a personal store protected with one (an NSS database), named as the
    // person chose it ("Firefox — default-release"); UTF-8, nothing on cancel.
    // `previousRefused`: the answer given just before was wrong, and the question says so
    // ("Incorrect password!") before asking again. May be asked from a worker thread.
    virtual std::optional<SecretString> AskStorePassword(const std::string& storeName,
                                                         bool previousRefused) = 0;

    // PIN between minLength and maxLength bytes; nothing on cancel.
    virtual std::optional<SecretString> AskPin(size_t minLength, size_t maxLength) = 0;
    // The PIN of `token`: the question names it, and a front end may answer each token of a
    // run with its own (certrefresh-cli's PIN file); by default the same question as AskPin.
    virtual std::optional<SecretString> AskTokenPin(const TokenIdentity& token, size_t minLength,
                                                    size_t maxLength) {
        (void)token;
        return AskPin(minLength, maxLength);
    }

    // Chooser of the personal certificate store among several found; returns the chosen
    // position, nothing on cancel.
    virtual std::optional<size_t> ChoosePersonalStore(
        const std::vector<PersonalStoreEntry>& stores) = 0;

    // Slot chooser over the descriptions in slot-list order; returns the chosen position.
    virtual std::optional<size_t> ChooseSlot(const std::vector<std::string>& descriptions) = 0;

    // The token named beforehand among the renewable `tokens` (in slot-list order), asked
    // before the slot chooser and also when there is one token. Front ends without such a
    // setting need not implement it.
    virtual TokenPreselection PreselectToken(const std::vector<TokenIdentity>& tokens) {
        (void)tokens;
        return {};
    }

    // False when the run only shows proposals (a dry run): stores then write nothing,
    // not even what an interrupted renewal left to finish.
    virtual bool MayChangeStores() const { return true; }

    // The renew step: shows the proposals, lets the person change them, and on OK calls
    // `apply` (which may show "Nothing to do!" and ask to stay). Returns true when the
    // step ended with OK after an Applied, false on Cancel.
    virtual bool RunRenewStep(ProposalModel& model, const std::function<ApplyStatus()>& apply) = 0;

    // Runs `work` on a worker thread while showing the task list with `title`; `work`
    // reports through the sink it is given. Returns after the work has finished and the
    // person has acknowledged it. The worker thread has been joined (`work` has returned)
    // before this returns, so the caller reads what `work` wrote without locking; meanwhile
    // the calling thread touches nothing `work` uses.
    virtual void RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                          const std::function<void(ProgressSink&)>& work) = 0;

    // What became of each carried-out change (outcome.changes), right after the apply step
    // and before the result report or the card's clean-up. Front ends that show only the
    // report need not implement it.
    virtual void ShowChanges(const ProposalModel& model, const RenewalOutcome& outcome) {
        (void)model;
        (void)outcome;
    }

    // The stores a run over several stores skipped, each with why, when no result report
    // names them (the run stopped before it, or only the card changed). By default one
    // warning message, a line per store.
    virtual void ShowSkippedStores(const std::vector<SkippedStore>& stores);

    // The result report of a store or file renewal.
    virtual void ShowResult(const NewCertificateMap& newCertificates,
                            const RenewalOutcome& outcome) = 0;
};
