#include "cli/CliUserInterface.h"

#include <filesystem>
#include <mutex>
#include <ostream>
#include <thread>

#include "app/ProposalModel.h"
#include "app/ResultReport.h"
#include "certs/CertificateDescription.h"
#include "certs/Fingerprint.h"
#include "cli/ProposalTable.h"
#include "common/DisplayText.h"
#include "common/StringTable.h"
#include "common/UtfConverter.h"

namespace {

constexpr unsigned kStringPinTooShort = 109;
constexpr unsigned kStringPinTooLong = 110;
constexpr unsigned kStringZipFilter = 116;
constexpr unsigned kStringPfxFilter = 320;

// A PIN's length as the PIN dialog counts it: UTF-16 code units (bytes when the text is
// not UTF-8).
size_t PinLength(const std::string& pin) {
    if (!UtfConverter::IsValidUtf8(pin)) return pin.size();
    return UtfConverter::Utf8ToUtf16(pin).size();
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
        out_ << (succeeded ? "  [done]    " : "  [failed]  ")
             << VtrCommon::EscapeControlCharacters(tasks_[index]) << std::endl;
    }
    void WorkFinished() override {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < tasks_.size(); ++i) {
            if (!ended_[i]) {
                out_ << "  [not run] " << VtrCommon::EscapeControlCharacters(tasks_[i])
                     << std::endl;
            }
        }
    }

  private:
    std::mutex mutex_;
    std::ostream& out_;
    const std::vector<std::string>& tasks_;
    std::vector<bool> ended_;
};

}  // namespace

CliUserInterface::CliUserInterface(const CliOptions& options, Terminal& terminal, std::ostream& out,
                                   std::ostream& err)
    : options_(options),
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
    out_.flush();
    // Messages may carry text from servers and files (a transfer error); the line ends of
    // the program's own texts (a system error text) stay.
    err_ << kind << ": " << VtrCommon::EscapeControlCharacters(text, VtrCommon::LineFeeds::Keep)
         << std::endl;
}

void CliUserInterface::ShowMessage(const std::string& text, MessageIcon icon) {
    PrintMessage(MessageIconWord(icon), text);
}

void CliUserInterface::ShowPlainMessage(const std::string& text) {
    PrintMessage("message", text);
}

std::optional<std::string> CliUserInterface::ChooseFileToOpen(const std::string& filter) {
    if (filter == VtrCommon::LoadString(kStringPfxFilter) && options_.pfxFile) {
        return AbsolutePath(*options_.pfxFile);
    }
    if (filter == VtrCommon::LoadString(kStringZipFilter) && options_.zipFile) {
        return AbsolutePath(*options_.zipFile);
    }
    return std::nullopt;
}

std::optional<std::string> CliUserInterface::AskPfxPassword(const std::string& bareFileName) {
    return password_.Ask("Password for " + bareFileName + ": ");
}

std::optional<std::string> CliUserInterface::AskPin(size_t minLength, size_t maxLength) {
    for (;;) {
        std::optional<std::string> pin = pin_.Ask("PIN: ");
        if (!pin || pin->empty()) return pin;
        const size_t length = PinLength(*pin);
        if (length >= minLength && length <= maxLength) return pin;
        WipeText(*pin);
        ShowPlainMessage(
            VtrCommon::LoadString(length < minLength ? kStringPinTooShort : kStringPinTooLong));
    }
}

std::optional<size_t> CliUserInterface::ChooseSlot(const std::vector<std::string>& descriptions) {
    std::string list;
    for (size_t i = 0; i < descriptions.size(); ++i) {
        list += "  " + std::to_string(i + 1) + ". " +
                VtrCommon::EscapeControlCharacters(descriptions[i]) + "\n";
    }
    if (options_.slot) {
        if (*options_.slot <= descriptions.size()) return *options_.slot - 1;
        StopWithUsageError("--slot " + std::to_string(*options_.slot) + " is not in the list of " +
                           std::to_string(descriptions.size()) + " readers with a token:\n" + list);
        return std::nullopt;
    }
    if (!terminal_.IsInteractive()) {
        StopWithUsageError("several readers hold a token; choose one with --slot N:\n" + list);
        return std::nullopt;
    }
    err_ << "Readers with a token:\n" << list;
    for (;;) {
        const std::optional<std::string> answer = terminal_.ReadLine(
            "Slot (1-" + std::to_string(descriptions.size()) + ", empty to cancel): ", false);
        if (!answer || answer->empty()) return std::nullopt;
        size_t position = 0;
        try {
            size_t used = 0;
            position = std::stoul(*answer, &used);
            if (used != answer->size()) position = 0;
        } catch (const std::exception&) {
            position = 0;
        }
        if (position >= 1 && position <= descriptions.size()) return position - 1;
    }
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
        PrintMessage("warning", "no proposal has the fingerprint " + fingerprint);
    }
}

bool CliUserInterface::Confirmed() {
    if (options_.yes) return true;
    const std::optional<std::string> answer =
        terminal_.ReadLine("Carry out the ticked operations? [y/N] ", false);
    return answer && IsYes(*answer);
}

bool CliUserInterface::RunRenewStep(ProposalModel& model,
                                    const std::function<ApplyStatus()>& apply) {
    TickOnlyChosenRows(model);
    out_ << FormatProposalTable(model) << std::flush;
    if (options_.dryRun) return false;
    if (!Confirmed()) return false;
    // "Nothing to do!" leaves the choice open in a dialog; here nothing can change it, so
    // the step ends as cancelled.
    return apply() == ApplyStatus::Applied;
}

void CliUserInterface::RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                                const std::function<void(ProgressSink&)>& work) {
    out_ << title << std::endl;
    TaskPrinter printer(out_, tasks);
    std::thread worker([&work, &printer] { work(printer); });
    worker.join();
}

void CliUserInterface::ShowResult(const NewCertificateMap& newCertificates,
                                  const RenewalOutcome& outcome) {
    const ResultReport report =
        BuildResultReport(newCertificates, outcome.processedCertificates,
                          outcome.renewedFingerprints, outcome.newPfxPath,
                          [](X509* certificate) { return GetCertificateDescription(certificate); });
    const std::vector<std::string> lines = ResultReportLines(report);
    out_ << '\n';
    for (const std::string& line : lines) out_ << VtrCommon::EscapeControlCharacters(line) << '\n';
    out_.flush();
    if (options_.reportFile) SaveResultReport(*options_.reportFile, lines, true);
}

std::optional<std::string> CliUserInterface::AskStorePassword(const std::string& tokenName) {
    // The database is opened by each step that uses it; the file answers every time.
    return password_.AskAgain("Password for " + tokenName + ": ");
}

void CliUserInterface::StopWithUsageError(const std::string& text) {
    usageError_ = true;
    out_.flush();
    err_ << "certrefresh-cli: " << text << std::flush;
}
