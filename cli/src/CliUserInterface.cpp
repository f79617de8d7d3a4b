#include "cli/CliUserInterface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <thread>

#include "app/ChangeTexts.h"
#include "app/ProposalModel.h"
#include "app/RenewalRecords.h"
#include "app/ResultReport.h"
#include "app/StoreKinds.h"
#include "certs/CertificateDescription.h"
#include "certs/Fingerprint.h"
#include "certs/RepositoryQuery.h"
#include "cli/ProposalTable.h"
#include "cli/ReportPathCheck.h"
#include "common/DisplayText.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "common/UtfConverter.h"
#include "platform/EventLog.h"

namespace {

constexpr unsigned kStringPinTooShort = 109;
constexpr unsigned kStringPinTooLong = 110;
constexpr unsigned kStringIncorrectPassword = 238;
constexpr unsigned kStringNoCertificates = 302;
constexpr unsigned kStringPasswordFor = 470;
constexpr unsigned kStringPinPrompt = 471;
constexpr unsigned kStringCarryOut = 472;
constexpr unsigned kStringTaskDone = 473;
constexpr unsigned kStringTaskFailed = 474;
constexpr unsigned kStringTaskNotRun = 475;
constexpr unsigned kStringReaders = 476;
constexpr unsigned kStringSlotPrompt = 477;
constexpr unsigned kStringRenewedLine = 478;
constexpr unsigned kStringPasswordNeeded = 483;
constexpr unsigned kStringCannotRead = 484;
constexpr unsigned kStringCannotWriteReport = 485;
constexpr unsigned kStringTextAndPath = 486;
constexpr unsigned kStringPinNeeded = 487;
constexpr unsigned kStringStores = 489;
constexpr unsigned kStringStorePrompt = 490;

constexpr unsigned kStringNothingToRenew = 670;
constexpr unsigned kStringSlotNotInList = 671;
constexpr unsigned kStringSeveralReaders = 672;
constexpr unsigned kStringSeveralStores = 673;
constexpr unsigned kStringInterrupted = 674;
constexpr unsigned kStringEmptyPin = 681;
constexpr unsigned kStringOneTokenSlot = 677;
constexpr unsigned kStringEmptyPinInFile = 810;
constexpr unsigned kStringFilePasswordRefused = 813;
constexpr unsigned kStringTokenNamed = 946;
constexpr unsigned kStringNoSuchProposal = 964;
constexpr unsigned kStringCancelled = 949;
constexpr unsigned kStringNothingChanged = 950;
constexpr unsigned kStringDryRunNothingChanged = 951;

using VtrCommon::FormatText;
using VtrCommon::LoadString;

// The kind of a message in the user's language: "error", "warning", "information",
// "message"; another word stays as it is.
std::string KindWord(const std::string& kind) {
    static const std::pair<const char*, unsigned> kinds[] = {
        {"error", 641}, {"warning", 642}, {"information", 643}, {"message", 644}};
    for (const auto& [word, number] : kinds) {
        if (kind == word) return LoadString(number);
    }
    return kind;
}

// A prompt from the string table with its trailing blank.
std::string Prompt(unsigned number) {
    return LoadString(number) + " ";
}

// Why `path` cannot be read as a file; empty when it can.
std::string UnreadableReason(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return std::strerror(EISDIR);
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return {};
}

std::string PlaceText(const AppliedChange& change) {
    return VtrCommon::EscapeControlCharacters(
        ChangePlaceText(change.place, change.where, change.storeName));
}

// A PIN's length as the PIN dialog counts it: UTF-16 code units (bytes when the text is
// not UTF-8).
size_t PinLength(const SecretString& pin) {
    if (!UtfConverter::IsValidUtf8(pin.view())) return pin.size();
    // Counted in place rather than converted, so that no copy of the PIN is made: every
    // code point is one unit, and one above U+FFFF (a four-byte sequence) is two.
    size_t units = 0;
    for (const char c : pin.view()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;
        if (byte >= 0xF0) ++units;
    }
    return units;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

bool IsYes(std::string answer) {
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "y" || answer == "yes" || answer == "i" || answer == "igen";
}

// Task lines as the card's worker reports them: a line per finished task, and at the end
// the tasks that never ran.
class TaskPrinter final : public ProgressSink {
  public:
    TaskPrinter(std::ostream& out, const std::vector<std::string>& tasks)
        : out_(out), tasks_(tasks), ended_(tasks.size(), false) {}

    void WorkStarted() override {}
    void TaskStarted(size_t) override {}
    void TaskEnded(size_t index, bool succeeded) override {
        std::lock_guard lock(mutex_);
        if (index >= tasks_.size()) return;
        ended_[index] = true;
        out_ << "  " << Padded(succeeded ? kStringTaskDone : kStringTaskFailed)
             << VtrCommon::EscapeControlCharacters(tasks_[index]) << std::endl;
    }
    void WorkFinished() override {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < tasks_.size(); ++i) {
            if (!ended_[i]) {
                out_ << "  " << Padded(kStringTaskNotRun)
                     << VtrCommon::EscapeControlCharacters(tasks_[i]) << std::endl;
            }
        }
    }

  private:
    // The state word and a blank, padded so that the task texts line up.
    static std::string Padded(unsigned number) {
        std::string word = LoadString(number);
        size_t width = 0;
        for (const unsigned n : {kStringTaskDone, kStringTaskFailed, kStringTaskNotRun}) {
            width = std::max(width, UtfConverter::Utf8ToUtf16(LoadString(n)).size());
        }
        const size_t length = UtfConverter::Utf8ToUtf16(word).size();
        word.append(width - std::min(width, length) + 1, ' ');
        return word;
    }

    std::mutex mutex_;
    std::ostream& out_;
    const std::vector<std::string>& tasks_;
    std::vector<bool> ended_;
};

}  // namespace

CliUserInterface::CliUserInterface(const CliOptions& options, Terminal& terminal, std::ostream& out,
                                   std::ostream& err)
    : options_(options),
      pemFile_(options.pemFiles.empty() ? std::nullopt
                                        : std::optional<std::string>(options.pemFiles.front())),
      terminal_(terminal),
      out_(out),
      err_(err),
      password_(terminal),
      pin_(terminal) {}

bool CliUserInterface::LoadSecretFiles(std::string& error) {
    if (options_.passwordFile && !password_.LoadFile(*options_.passwordFile, error)) return false;
    if (options_.pinFile && !pin_.LoadFile(*options_.pinFile, error)) return false;
    return true;
}

void CliUserInterface::PrintMessage(const std::string& kind, const std::string& text) {
    if (kind == "error") lastError_ = text;
    out_.flush();
    // Messages may carry text from servers and files (a transfer error); the line ends of
    // the program's own texts (a system error text) stay.
    err_ << KindWord(kind) << ": "
         << VtrCommon::EscapeControlCharacters(text, VtrCommon::LineFeeds::Keep) << std::endl;
}

void CliUserInterface::ShowMessage(const std::string& text, MessageIcon icon) {
    PrintMessage(MessageIconWord(icon), text);
}

void CliUserInterface::ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file) {
    // The file is known here, from the options: the message names it.
    const std::optional<std::string>& named = NamedFile(file);
    if (!named) {
        ShowMessage(text, icon);
        return;
    }
    const std::string path = AbsolutePath(*named);
    PrintMessage(MessageIconWord(icon),
                 FormatText(LoadString(kStringTextAndPath).c_str(), text.c_str(),
                            VtrCommon::EscapeControlCharacters(path).c_str()));
}

void CliUserInterface::ShowPlainMessage(const std::string& text) {
    PrintMessage("message", text);
}

void CliUserInterface::ShowNoCertificates() {
    nothingToRenew_ = true;
    ShowPlainMessage(LoadString(kStringNoCertificates));
}

const std::optional<std::string>& CliUserInterface::NamedFile(RunFile file) const {
    switch (file) {
        case RunFile::ZipFile:
            return options_.zipFile;
        case RunFile::PemFile:
            return pemFile_;
        case RunFile::PfxFile:
            break;
    }
    return options_.pfxFile;
}

std::optional<std::string> CliUserInterface::ChooseFileToOpen(RunFile file) {
    const std::optional<std::string>& named = NamedFile(file);
    if (!named) return std::nullopt;
    const std::string path = AbsolutePath(*named);
    // A file that cannot be read stops the run here, with its path and the reason.
    if (const std::string reason = UnreadableReason(path); !reason.empty()) {
        ReportEvent(EVENTLOG_ERROR_TYPE, "Cannot read " + path + ": " + reason);
        PrintMessage("error",
                     FormatText(LoadString(kStringCannotRead).c_str(),
                                VtrCommon::EscapeControlCharacters(path).c_str(), reason.c_str()));
        return std::nullopt;
    }
    return path;
}

std::optional<SecretString> CliUserInterface::AskPfxPassword(const std::string& pfxPath) {
    // Several files in one run: --password-file answers once for each of them, by its path
    // (a wrong answer is still not given again to the same file).
    const std::string name =
        VtrCommon::EscapeControlCharacters(std::filesystem::path(pfxPath).filename().string());
    std::optional<SecretString> password = password_.AskFor(
        FormatText(LoadString(kStringPasswordFor).c_str(), name.c_str()) + " ", pfxPath);
    NoteInterruption();
    // The empty password was tried before the question: an empty answer cancels it.
    if (password && password->empty() && !options_.passwordFile) password.reset();
    if (!password && !Interrupted()) {
        // No answer from a password file: its answer for this file was refused already.
        if (options_.passwordFile) {
            TellFilePasswordRefused(pfxPath);
        } else {
            TellUnanswered(FormatText(LoadString(kStringPasswordNeeded).c_str(), name.c_str()));
        }
    }
    return password;
}

void CliUserInterface::TellUnanswered(const std::string& needed) {
    // Ctrl-D at a terminal cancels the question, as Escape does a dialog; without a
    // terminal the answer was missing, and the message says how to give it.
    if (terminal_.IsInteractive()) {
        PrintMessage("message", LoadString(kStringCancelled));
    } else {
        PrintMessage("error", needed);
    }
}

void CliUserInterface::TellFilePasswordRefused(const std::string& storeName) {
    const auto text = [this, &storeName](VtrCommon::Language language) {
        return FormatText(
            LoadString(kStringFilePasswordRefused, language).c_str(),
            VtrCommon::EscapeControlCharacters(AbsolutePath(*options_.passwordFile)).c_str(),
            VtrCommon::EscapeControlCharacters(storeName).c_str());
    };
    ReportEvent(EVENTLOG_ERROR_TYPE, text(VtrCommon::Language::English));
    PrintMessage("error", text(VtrCommon::CurrentLanguage()));
}

std::optional<SecretString> CliUserInterface::AskPfxPasswordAgain(const std::string& pfxPath) {
    PrintMessage("error", LoadString(kStringIncorrectPassword));
    return AskPfxPassword(pfxPath);
}

std::optional<SecretString> CliUserInterface::AskPin(size_t minLength, size_t maxLength) {
    return AskPinOf(nullptr, minLength, maxLength);
}

std::optional<SecretString> CliUserInterface::AskTokenPin(const TokenIdentity& token,
                                                          size_t minLength, size_t maxLength) {
    return AskPinOf(&token, minLength, maxLength);
}

std::optional<SecretString> CliUserInterface::AskPinOf(const TokenIdentity* token, size_t minLength,
                                                       size_t maxLength) {
    // "Token "alice" PIN:": the field's own word stays, the token comes before it.
    std::string prompt = Prompt(kStringPinPrompt);
    if (token != nullptr && !token->label.empty()) {
        prompt = FormatText(LoadString(kStringTokenNamed).c_str(),
                            VtrCommon::EscapeControlCharacters(
                                UtfConverter::ToDisplayUtf8(token->label))
                                .c_str()) +
                 " " + prompt;
    }
    for (;;) {
        // The PIN file answers each token of a run with its own line, else with the first.
        std::optional<SecretString> pin =
            token == nullptr ? pin_.Ask(prompt) : pin_.AskForToken(prompt, *token);
        NoteInterruption();
        if (!pin && !options_.pinFile && !Interrupted())
            TellUnanswered(LoadString(kStringPinNeeded));
        if (!pin) return pin;
        // An empty PIN never goes to the card: asked again at a terminal, the end of the run
        // when it came from a file or a pipe.
        if (pin->empty()) {
            PrintMessage(
                "error",
                options_.pinFile
                    ? FormatText(LoadString(kStringEmptyPinInFile).c_str(),
                                 VtrCommon::EscapeControlCharacters(AbsolutePath(*options_.pinFile))
                                     .c_str())
                    : LoadString(kStringEmptyPin));
            if (options_.pinFile || !terminal_.IsInteractive()) return std::nullopt;
            continue;
        }
        const size_t length = PinLength(*pin);
        if (length >= minLength && length <= maxLength) return pin;
        ShowPlainMessage(LoadString(length < minLength ? kStringPinTooShort : kStringPinTooLong));
    }
}

TokenPreselection CliUserInterface::PreselectToken(const std::vector<TokenIdentity>& tokens) {
    TokenPreselection result;
    if (options_.token) {
        std::string error;
        if (const std::optional<size_t> position = FindNamedToken(*options_.token, tokens, error)) {
            result.kind = TokenPreselection::Kind::Chosen;
            result.position = *position;
            return result;
        }
        StopWithUsageError(error);
        result.kind = TokenPreselection::Kind::Stop;
        return result;
    }
    if (options_.slot && tokens.size() == 1) {
        if (*options_.slot == 1) {
            result.kind = TokenPreselection::Kind::Chosen;
            return result;
        }
        StopWithUsageError(FormatText(LoadString(kStringOneTokenSlot).c_str(), *options_.slot) +
                           "\n  " + VtrCommon::EscapeControlCharacters(TokenUri(tokens[0])) + "\n");
        result.kind = TokenPreselection::Kind::Stop;
    }
    return result;
}

std::optional<size_t> CliUserInterface::ChooseSlot(const std::vector<std::string>& descriptions) {
    std::string list;
    for (size_t i = 0; i < descriptions.size(); ++i) {
        list += "  " + std::to_string(i + 1) + ". " +
                VtrCommon::EscapeControlCharacters(descriptions[i]) + "\n";
    }
    if (options_.slot) {
        if (*options_.slot <= descriptions.size()) return *options_.slot - 1;
        StopWithUsageError(FormatText(LoadString(kStringSlotNotInList).c_str(), *options_.slot,
                                      descriptions.size()) +
                           "\n" + list);
        return std::nullopt;
    }
    if (!terminal_.IsInteractive()) {
        StopWithUsageError(LoadString(kStringSeveralReaders) + "\n" + list);
        return std::nullopt;
    }
    err_ << LoadString(kStringReaders) << "\n" << list;
    return AskPosition(kStringSlotPrompt, descriptions.size());
}

std::optional<size_t> CliUserInterface::AskPosition(unsigned prompt, size_t count) {
    for (;;) {
        const std::optional<std::string> answer = terminal_.ReadLine(
            FormatText(LoadString(prompt).c_str(), static_cast<unsigned>(count)) + " ", false);
        NoteInterruption();
        if (!answer || answer->empty()) return std::nullopt;
        size_t position = 0;
        try {
            size_t used = 0;
            position = std::stoul(*answer, &used);
            if (used != answer->size()) position = 0;
        } catch (const std::exception&) {
            position = 0;
        }
        if (position >= 1 && position <= count) return position - 1;
    }
}

std::optional<size_t> CliUserInterface::ChoosePersonalStore(
    const std::vector<PersonalStoreEntry>& stores) {
    std::string list;
    for (size_t i = 0; i < stores.size(); ++i) {
        list += "  " + std::to_string(i + 1) + ". " +
                VtrCommon::EscapeControlCharacters(stores[i].name);
        if (!stores[i].location.empty()) {
            list += "  " + VtrCommon::EscapeControlCharacters(stores[i].location);
        }
        list += "\n";
    }
    if (!terminal_.IsInteractive()) {
        StopWithUsageError(LoadString(kStringSeveralStores) + "\n" + list);
        return std::nullopt;
    }
    err_ << LoadString(kStringStores) << "\n" << list;
    return AskPosition(kStringStorePrompt, stores.size());
}

void CliUserInterface::TickOnlyChosenRows(ProposalModel& model) {
    if (options_.only.empty()) return;
    std::set<std::string> unmatched = options_.only;
    for (size_t row = 0; row < model.RowCount(); ++row) {
        const std::string& own = model.OwnFingerprint(row);
        X509* shown = model.ShownCertificate(row);
        const std::string renewed = shown != nullptr ? GetCertificateFingerprint(shown) : "";
        const bool chosen = (!own.empty() && options_.only.count(own) != 0) ||
                            (!renewed.empty() && options_.only.count(renewed) != 0);
        model.SetChecked(row, chosen);
        unmatched.erase(own);
        unmatched.erase(renewed);
    }
    for (const std::string& fingerprint : unmatched) {
        PrintMessage("warning",
                     FormatText(LoadString(kStringNoSuchProposal).c_str(), fingerprint.c_str()));
    }
}

bool CliUserInterface::Confirmed() {
    if (options_.yes) return true;
    const std::optional<std::string> answer = terminal_.ReadLine(Prompt(kStringCarryOut), false);
    NoteInterruption();
    return answer && IsYes(*answer);
}

bool CliUserInterface::RunRenewStep(ProposalModel& model,
                                    const std::function<ApplyStatus()>& apply) {
    TickOnlyChosenRows(model);
    rows_ = ProposalRecords(model);
    // Over several stores each row names its store.
    location_ =
        StoreKindFor(options_.store)
            .documentLocation(model.StoreCount() > 1 ? nullptr : &model.Source(), NamedPfxFile());
    Text() << FormatProposalTable(model) << std::flush;
    // Each refused renewal once more on its own line, where warnings go: which certificate
    // would have been replaced, and why it was not.
    for (size_t row = 0; row < model.RowCount(); ++row) {
        if (model.Refusal(row) == RenewalRefusal::None) continue;
        const std::string which =
            model.OldCertificate(row) != nullptr
                ? model.CellText(row, kColumnOldCertificate) + " (" + model.OwnFingerprint(row) +
                      ")"
                : model.CellText(row, kColumnOldCertificate) + " (" +
                      GetCertificateFingerprint(model.RefusedCertificate(row)) + ")";
        PrintMessage("warning", which + ": " + model.CellText(row, kColumnNewCertificate));
    }
    nothingToRenew_ = std::all_of(rows_.begin(), rows_.end(), [](const RenewalRowRecord& row) {
        return row.operation == "none";
    });
    // Nothing to propose: there is no question to ask, and the status alone would not say
    // why the run ended.
    if (nothingToRenew_) PrintMessage("message", LoadString(kStringNothingToRenew));
    if (nothingToRenew_) return false;
    if (options_.dryRun) {
        // Said with the proposals, where the text goes: a dry run is no failure to report.
        Text() << LoadString(kStringDryRunNothingChanged) << std::endl;
        return false;
    }
    // The report may not take the place of a file this run is about to write: refused
    // before anything is changed.
    if (const std::string refusal = ReportRenewedFileConflict(options_, PlannedRenewedFiles(model));
        !refusal.empty()) {
        ReportEvent(EVENTLOG_ERROR_TYPE, "The renewal was not started: " + refusal);
        StopWithUsageError(refusal + "\n");
        return false;
    }
    if (!Confirmed()) {
        if (!Interrupted()) Text() << LoadString(kStringNothingChanged) << std::endl;
        return false;
    }
    // "Nothing to do!" leaves the choice open in a dialog; here nothing can change it, so
    // the step ends as cancelled.
    applied_ = apply() == ApplyStatus::Applied;
    return applied_;
}

void CliUserInterface::ShowChanges(const ProposalModel& model, const RenewalOutcome& outcome) {
    for (RenewalRowRecord& row : rows_) row.result = "skipped";
    for (const AppliedChange& change : outcome.changes) {
        if (change.row >= model.RowCount() || change.row >= rows_.size()) continue;
        RenewalRowRecord& row = rows_[change.row];
        row.result = change.succeeded ? "renewed" : "failed";
        // Machine readers get the reason in English and its stable code, whatever --lang says.
        row.reason = FailureReasonText(change.reason, VtrCommon::Language::English);
        row.reasonCode = FailureReasonCode(change.reason.kind);
        row.alreadyThere = change.alreadyThere;
        row.destination = change.where;
        row.storeName = change.storeName;
        if (change.succeeded && change.place == ChangePlace::NewFile) row.newFile = change.where;
        const std::string oldText =
            VtrCommon::EscapeControlCharacters(model.CellText(change.row, kColumnOldCertificate));
        const std::string oldFingerprint =
            VtrCommon::EscapeControlCharacters(OldCertificateMark(model, change.row));
        if (change.succeeded) {
            X509* shown = model.ShownCertificate(change.row);
            const std::string newFingerprint =
                shown != nullptr ? GetCertificateFingerprint(shown) : "-";
            if (change.alreadyThere) {
                Text() << ChangeAlreadyThereLine(
                              oldText, oldFingerprint, newFingerprint, change.place,
                              VtrCommon::EscapeControlCharacters(change.where),
                              VtrCommon::EscapeControlCharacters(change.storeName))
                       << std::endl;
                continue;
            }
            Text() << FormatText(LoadString(kStringRenewedLine).c_str(), oldText.c_str(),
                                 oldFingerprint.c_str(), newFingerprint.c_str(),
                                 PlaceText(change).c_str())
                   << std::endl;
        } else {
            PrintMessage("error",
                         VtrCommon::EscapeControlCharacters(ChangeFailureText(model, change)));
        }
    }
}

std::ostream& CliUserInterface::Text() const {
    return options_.format == OutputFormat::Json ? err_ : out_;
}

std::string CliUserInterface::NamedPfxFile() const {
    return options_.pfxFile ? AbsolutePath(*options_.pfxFile) : std::string();
}

std::string CliUserInterface::SourceText() const {
    return options_.zipFile ? AbsolutePath(*options_.zipFile) : RepositoryAddressForDisplay();
}

RenewalDocument CliUserInterface::Document(int exitStatus) const {
    RenewalDocument document;
    document.phase = applied_ ? "outcome" : "proposals";
    document.store = options_.everyStore ? "every" : StoreKeyword(options_.store);
    if (options_.everyStore) {
        document.source = SourceText();
        document.rows = rows_;
        // One top-level file only when the run wrote one; each row names its own.
        std::set<std::string> written;
        for (const RenewalRowRecord& row : rows_) {
            if (!row.newFile.empty()) written.insert(row.newFile);
        }
        if (written.size() == 1) document.newFile = *written.begin();
        document.exitStatus = exitStatus;
        return document;
    }
    // The location the renew step saw, or where the store is said to be before it.
    document.location =
        location_ ? *location_
                  : StoreKindFor(options_.store).documentLocation(nullptr, NamedPfxFile());
    document.source = SourceText();
    document.rows = rows_;
    document.newFile = newFile_;
    document.exitStatus = exitStatus;
    return document;
}

void CliUserInterface::RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                                const std::function<void(ProgressSink&)>& work) {
    Text() << title << std::endl;
    TaskPrinter printer(Text(), tasks);
    std::thread worker([&work, &printer] { work(printer); });
    worker.join();
}

void CliUserInterface::ShowResult(const NewCertificateMap& newCertificates,
                                  const RenewalOutcome& outcome) {
    const ResultReport report = BuildResultReport(newCertificates, outcome, [](X509* certificate) {
        return GetCertificateDescription(certificate);
    });
    const std::vector<std::string> lines = ResultReportLines(report);
    newFile_ = outcome.newFile;
    std::ostream& text = Text();
    text << '\n';
    for (const std::string& line : lines) text << VtrCommon::EscapeControlCharacters(line) << '\n';
    text.flush();
    std::string refusal;
    const auto mayReplace = [this, &report, &refusal](dev_t device, ino_t inode) {
        refusal = ReportTargetConflict(options_, report.newFiles, device, inode);
        return refusal.empty();
    };
    if (options_.reportFile && !SaveResultReport(*options_.reportFile, lines, false, mayReplace)) {
        if (!refusal.empty()) {
            ReportEvent(EVENTLOG_ERROR_TYPE, "The report was not written: " + refusal);
            StopWithUsageError(refusal + "\n");
            return;
        }
        const int error = errno;
        reportFailed_ = true;
        PrintMessage("error",
                     FormatText(LoadString(kStringCannotWriteReport).c_str(),
                                VtrCommon::EscapeControlCharacters(*options_.reportFile).c_str(),
                                std::strerror(error)));
    }
}

void CliUserInterface::ShowSkippedStores(const std::vector<SkippedStore>& stores) {
    for (const SkippedStore& store : stores) {
        PrintMessage("warning", SkippedStoreText(store));
    }
}

std::optional<SecretString> CliUserInterface::AskStorePassword(const std::string& storeName,
                                                               bool previousRefused) {
    // A password file has one answer: once refused, say which file did not open which store,
    // and ask no more.
    if (previousRefused && options_.passwordFile) {
        TellFilePasswordRefused(storeName);
        return std::nullopt;
    }
    if (previousRefused) PrintMessage("error", LoadString(kStringIncorrectPassword));
    // The database is opened by each step that uses it; the file answers every time.
    const std::string name = VtrCommon::EscapeControlCharacters(storeName);
    std::optional<SecretString> password =
        password_.AskAgain(FormatText(LoadString(kStringPasswordFor).c_str(), name.c_str()) + " ");
    NoteInterruption();
    // A database with an empty password never asks for it: an empty answer cancels.
    if (password && password->empty() && !options_.passwordFile) password.reset();
    if (!password && !options_.passwordFile && !Interrupted()) {
        TellUnanswered(FormatText(LoadString(kStringPasswordNeeded).c_str(), name.c_str()));
    }
    return password;
}

bool CliUserInterface::Interrupted() const {
    return terminal_.Interrupted();
}

void CliUserInterface::NoteInterruption() {
    if (!Interrupted() || interruptionNoted_) return;
    interruptionNoted_ = true;
    ReportEvent(EVENTLOG_WARNING_TYPE, "Interrupted with Ctrl-C at a question");
    PrintMessage("message", LoadString(kStringInterrupted));
}

void CliUserInterface::StopWithUsageError(const std::string& text) {
    usageError_ = true;
    lastError_ = text.substr(0, text.find_last_not_of('\n') + 1);
    out_.flush();
    err_ << "certrefresh-cli: " << text << std::flush;
}
