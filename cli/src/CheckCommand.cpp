#include "cli/CheckCommand.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <vector>

#include "app/CardBranch.h"
#include "app/CertificateCheck.h"
#include "cli/ExitStatus.h"
#include "cli/SecretAnswer.h"
#include "cli/Terminal.h"
#include "common/DisplayText.h"
#include "common/Settings.h"
#include "common/StringTable.h"
#include "platform/DesktopNotifier.h"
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
    // A check that stopped says why on standard error instead.
    if (report.verdict == CheckVerdict::Stopped) return "";
    if (report.rows.empty()) return LoadString(kStringNothingToCheck) + "\n";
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

// Readable by others as the umask allows: a monitoring agent usually runs as its own user.
bool WriteOutput(const std::string& path, const std::string& text, std::string& error) {
    OutputFileError failure;
    if (!WriteOutputFile(path, text, {OutputFileMode::UmaskDefault}, failure)) {
        error = "cannot write " + failure.Text(path);
        return false;
    }
    return true;
}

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
    std::string error;
    const NotificationOutcome outcome = ShowDesktopNotification(notification, kReminderWait, error);
    if (outcome == NotificationOutcome::Failed) {
        err << "certrefresh-cli: warning: no desktop notification: " << error << "\n";
    } else if (outcome == NotificationOutcome::ActionInvoked &&
               !StartDetachedProgram("certrefresh", error)) {
        err << "certrefresh-cli: warning: cannot start the application: " << error << "\n";
    }
}

}  // namespace

int RunCheckCommand(const CliOptions& options, std::ostream& out, std::ostream& err) {
    CheckRequest request;
    request.warnDays = options.warnDays.value_or(30);
    request.archivePath = options.zipFile;
    if (options.passwordFile) {
        ProcessTerminal terminal;
        SecretAnswer password(terminal);
        std::string error;
        if (!password.LoadFile(*options.passwordFile, error)) {
            err << "certrefresh-cli: " << error << "\n";
            return kExitUsage;
        }
        request.pfxPassword = password.Ask("");
    }
    const bool withCard = options.store == StoreChoice::Token || options.allStores;
    // A chosen module is used alone; otherwise p11-kit's proxy stands in for a missing one.
    if (!options.modulePath) request.cardFallbackModule = Settings::Pkcs11FallbackModule();
    request.stores = CheckStoresFor(options.nssDatabase, options.pfxFiles, withCard,
                                    options.modulePath.value_or(Pkcs11ModulePath()));
    const CheckReport report = RunCertificateCheck(request);
    if (request.pfxPassword) WipeText(*request.pfxPassword);
    const int status = ExitStatusOf(report.verdict);

    std::string text;
    if (options.format == OutputFormat::Json) {
        text = WriteCheckJson(MakeCheckDocument(report, status));
    } else if (options.format == OutputFormat::Prometheus) {
        text = WriteCheckPrometheus(MakeCheckDocument(report, status));
    } else {
        text = FormatTable(report);
    }
    if (options.outputFile && *options.outputFile != "-") {
        std::string error;
        if (!WriteOutput(*options.outputFile, text, error)) {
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
