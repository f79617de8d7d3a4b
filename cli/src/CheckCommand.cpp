#include "cli/CheckCommand.h"
#include "cli/DocumentOutput.h"
#include "cli/ReportPathCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <vector>

#include "app/CardModules.h"
#include "app/CertificateCheck.h"
#include "cli/ExitStatus.h"
#include "cli/SecretAnswer.h"
#include "cli/Terminal.h"
#include "common/DisplayText.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StringTable.h"
#include "platform/DesktopNotifier.h"
#include "platform/EventLog.h"
#include "platform/OutputFile.h"

namespace {

constexpr unsigned kStringStore = 500;
constexpr unsigned kStringSubject = 501;
constexpr unsigned kStringIssuer = 502;
constexpr unsigned kStringExpires = 503;
constexpr unsigned kStringDaysLeft = 504;
constexpr unsigned kStringStatus = 505;
constexpr unsigned kStringNothingToCheck = 517;

// How long a reminder waits for the person to open the application from it.
constexpr std::chrono::hours kReminderWait{1};

int ExitStatusOf(CheckVerdict verdict) {
    switch (verdict) {
        case CheckVerdict::RenewalWaiting:
            return kExitRenewalWaiting;
        case CheckVerdict::ExpiresSoon:
            return kExitExpiresSoon;
        case CheckVerdict::StoreNotChecked:
            return kExitStoreNotChecked;
        case CheckVerdict::Stopped:
            return kExitStopped;
        case CheckVerdict::UpToDate:
            break;
    }
    return kExitDone;
}

// Characters on the screen: UTF-8 continuation bytes take no column.
size_t Width(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

std::string FormatTable(const CheckReport& report) {
    using VtrCommon::LoadString;
    // A check that stopped says why on standard error; the certificates it read are still
    // listed, each with "renewal not known".
    if (report.rows.empty()) {
        return report.verdict == CheckVerdict::Stopped ? ""
                                                       : LoadString(kStringNothingToCheck) + "\n";
    }
    std::vector<std::vector<std::string>> cells = {
        {LoadString(kStringStore), LoadString(kStringSubject), LoadString(kStringIssuer),
         LoadString(kStringExpires), LoadString(kStringDaysLeft), LoadString(kStringStatus)}};
    for (const CheckedCertificate& row : report.rows) {
        std::vector<std::string> line = {
            VtrCommon::EscapeControlCharacters(row.storeName),      "", "", "", "",
            VtrCommon::EscapeControlCharacters(CheckStateText(row))};
        if (!row.certificate && row.renewal) {
            // A card key without a certificate is named by the certificate waiting for it.
            line[1] = VtrCommon::EscapeControlCharacters(row.renewal->subject);
            line[2] = VtrCommon::EscapeControlCharacters(row.renewal->issuer);
        }
        if (row.certificate) {
            line[1] = VtrCommon::EscapeControlCharacters(row.certificate->subject);
            line[2] = VtrCommon::EscapeControlCharacters(row.certificate->issuer);
            line[3] = row.certificate->notAfter.substr(0, 10);
            line[4] = std::to_string(row.daysLeft);
        }
        cells.push_back(std::move(line));
    }
    std::vector<size_t> widths(cells.front().size(), 0);
    for (const auto& line : cells) {
        for (size_t column = 0; column < line.size(); ++column) {
            widths[column] = std::max(widths[column], Width(line[column]));
        }
    }
    std::string table;
    for (const auto& line : cells) {
        std::string text;
        for (size_t column = 0; column < line.size(); ++column) {
            text += line[column];
            if (column + 1 < line.size()) {
                text += std::string(widths[column] - Width(line[column]) + 2, ' ');
            }
        }
        table += text + "\n";
    }
    return table;
}

constexpr unsigned kStringWarning = 642;
constexpr unsigned kStringCannotWrite = 953;
constexpr unsigned kStringNoNotification = 954;
constexpr unsigned kStringNoAnswer = 961;

// "certrefresh-cli: warning: no desktop notification: <why>", in the user's language.
std::string NoNotification(const std::string& why) {
    return "certrefresh-cli: " + VtrCommon::LoadString(kStringWarning) + ": " +
           VtrCommon::FormatText(VtrCommon::LoadString(kStringNoNotification).c_str(),
                                 VtrCommon::EscapeControlCharacters(why).c_str()) +
           "\n";
}

// Readable by others as the umask allows: a monitoring agent usually runs as its own user.
// Never over one of the run's own files (a database, a PFX file, a secret file, ...),
// judged on the file the name stands for at the moment of writing.
bool WriteOutput(const CliOptions& options, const std::string& text, std::string& error) {
    const std::string& path = *options.outputFile;
    std::string refusal;
    OutputFileOptions writing{OutputFileMode::UmaskDefault};
    writing.mayReplace = [&options, &refusal](dev_t device, ino_t inode) {
        refusal = OutputTargetConflict(options, device, inode);
        return refusal.empty();
    };
    OutputFileError failure;
    if (!WriteOutputFile(path, text, writing, failure)) {
        error = refusal.empty()
                    ? VtrCommon::FormatText(VtrCommon::LoadString(kStringCannotWrite).c_str(),
                                            failure.Text(path).c_str())
                    : refusal;
        return false;
    }
    return true;
}

// Runs in the reminder's own process: shows it, tells the check through `report` whether it
// was shown ("shown", or the reason it was not), and then waits for the person's answer.
[[noreturn]] void ShowAndAwait(const DesktopNotification& notification, int report) {
    std::string error;
    bool told = false;
    auto tell = [&](const std::string& text) {
        if (told) return;
        told = true;
        [[maybe_unused]] const ssize_t n = ::write(report, text.data(), text.size());
        ::close(report);
    };
    const NotificationOutcome outcome =
        ShowDesktopNotification(notification, kReminderWait, error, [&] { tell("shown"); });
    if (outcome == NotificationOutcome::Failed) {
        tell(error);
    } else if (outcome == NotificationOutcome::ActionInvoked &&
               !StartDetachedProgram("certrefresh", error)) {
        ReportEvent(EVENTLOG_WARNING_TYPE, "Cannot start the application from the reminder: " +
                                               VtrCommon::EscapeControlCharacters(error));
    }
    tell("shown");
    std::_Exit(0);
}

// The reminder's answer is awaited by a small process of its own in a session of its own,
// which ends by itself after kReminderWait: the check, and the service that runs it, end
// as soon as the notification is shown.
void Remind(const CheckReport& report, std::ostream& err) {
    const std::optional<CheckReminder> reminder = CheckReminderFor(report);
    if (!reminder) return;
    DesktopNotification notification;
    notification.applicationName = "CertRefresh";
    notification.icon = "certrefresh";
    notification.desktopEntry = "certrefresh";
    notification.summary = reminder->summary;
    notification.body = reminder->body;
    notification.actionLabel = reminder->actionLabel;
    notification.critical = reminder->critical;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        err << NoNotification(std::strerror(errno));
        return;
    }
    err.flush();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        ::setsid();
        // Nothing of the check's output stays open: whoever reads it sees its end now.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
        if (DocumentDescriptor() >= 0) ::close(DocumentDescriptor());
        ShowAndAwait(notification, pipe[1]);
    }
    ::close(pipe[1]);
    if (child < 0) {
        ::close(pipe[0]);
        err << NoNotification(std::strerror(errno));
        return;
    }
    // Each exchange with the bus is bounded; so is the wait for the first answer.
    std::string told;
    pollfd wait{pipe[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (::poll(&wait, 1, static_cast<int>(left.count()) + 1) <= 0) break;
        char buffer[512];
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        told.append(buffer, static_cast<size_t>(n));
        if (told.size() > 4096) break;
    }
    ::close(pipe[0]);
    if (told != "shown") {
        err << NoNotification(told.empty() ? VtrCommon::LoadString(kStringNoAnswer) : told);
    }
}

}  // namespace

int RunCheckCommand(const CliOptions& options, std::ostream& out, std::ostream& err) {
    CheckRequest request;
    request.warnDays = options.warnDays.value_or(30);
    request.now = std::time(nullptr);
    request.archivePath = options.zipFile;
    ProcessTerminal terminal;
    SecretAnswer password(terminal);
    if (options.passwordFile) {
        std::string error;
        if (!password.LoadFile(*options.passwordFile, error)) {
            err << "certrefresh-cli: " << error << "\n";
            return kExitUsage;
        }
        // Each PFX file's own line when the file names it, else the first line.
        request.pfxPasswordFor = [&password](const std::string& pfxPath) {
            return password.AskFor("", pfxPath);
        };
    }
    const bool withCard = options.store == StoreKindId::Token || options.allStores;
    // A chosen module is used alone; otherwise p11-kit's proxy stands in for a missing one.
    if (!options.modulePath) request.cardFallbackModule = Settings::Pkcs11FallbackModule();
    request.tokenName = options.token.value_or(std::string());
    request.stores = CheckStoresFor(options.nssDatabase, options.pfxFiles, withCard,
                                    options.modulePath.value_or(Pkcs11ModulePath()),
                                    NamedStoreFiles(options));
    const CheckReport report = RunCertificateCheck(request);
    if (!report.usageError.empty()) {
        err << "certrefresh-cli: " << report.usageError << std::flush;
        return kExitUsage;
    }
    const int status = ExitStatusOf(report.verdict);

    std::string text;
    if (options.format == OutputFormat::Json) {
        text = WriteCheckJson(MakeCheckDocument(report, status));
    } else if (options.format == OutputFormat::Prometheus) {
        text = WriteCheckPrometheus(MakeCheckDocument(report, status));
    } else {
        text = FormatTable(report);
    }
    // Standard output by its name is where the documents go (CliMain.cpp).
    if (options.outputFile && *options.outputFile != "-" && *options.outputFile != "/dev/stdout") {
        std::string error;
        if (!WriteOutput(options, text, error)) {
            err << "certrefresh-cli: " << VtrCommon::EscapeControlCharacters(error) << "\n";
            return kExitOperationFailed;
        }
    } else {
        // Out before the reminder, which may wait a long time for the person.
        out << text << std::flush;
    }
    if (report.verdict == CheckVerdict::Stopped) {
        err << "certrefresh-cli: " << report.lookupError << "\n";
    }
    if (options.notify) Remind(report, err);
    return status;
}
