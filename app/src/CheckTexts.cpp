/*
 * Words the results of a certificate check for people and for programs. CheckStateText gives the
 * localised sentence for a row, while the keyword functions give fixed English words that do not
 * change with the language. MakeCheckDocument copies a finished report into a plain record and
 * fills each row with both forms. CheckReminderFor condenses the same report into a summary and a
 * few lines, or gives nothing when there is no reason to remind. All of them only read the report,
 * so they can be called in any order once the check is done.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "app/CertificateCheck.h"
#include "app/StoreKinds.h"
#include "common/DisplayText.h"
#include "common/Format.h"
#include "common/StringTable.h"

namespace {

constexpr unsigned kStringUpToDate = 506;
constexpr unsigned kStringRenewalWaiting = 507;
constexpr unsigned kStringExpiresIn = 508;
constexpr unsigned kStringExpiredAgo = 509;
constexpr unsigned kStringNotChecked = 510;
constexpr unsigned kStringExpiresToday = 522;
constexpr unsigned kStringExpiredToday = 523;
constexpr unsigned kStringNotLookedUp = 560;
constexpr unsigned kStringRenewedBeside = 564;
constexpr unsigned kStringRenewalRefused = 839;

// The login name of the user the check runs as; the number when the account has no name.
std::string CurrentLoginName() {
    const uid_t uid = ::geteuid();
    // getpwuid_r puts the strings of the entry into this buffer, so the name is copied into the
    // result before the buffer goes. If the buffer is too small the call fails and the number is
    // returned.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // For a user without an entry the call can return 0 and leave `found` null, so the return
    // value alone is not enough.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

// The date part of an ISO 8601 time.
std::string DateOf(const std::string& isoTime) {
    // "2025-03-31T12:00:00Z" gives "2025-03-31". A shorter or empty text comes back as it is.
    return isoTime.substr(0, 10);
}

}  // namespace

std::string CheckStateText(const CheckedCertificate& row) {
    using VtrCommon::FormatText;
    using VtrCommon::LoadString;
    switch (row.state) {
        case CertificateState::RenewalWaiting: {
            const std::string until = row.renewal ? DateOf(row.renewal->notAfter) : "";
            return FormatText(LoadString(kStringRenewalWaiting).c_str(), until.c_str());
        }
        case CertificateState::ExpiresSoon:
            // Zero days does not tell which side of the expiry the moment lies on, so the seconds
            // decide: 3600 left means it expires today, 0 or less that it expired today.
            if (row.daysLeft == 0) {
                // At the second of notAfter itself the certificate has expired (IsExpiredAt).
                return LoadString(row.secondsLeft <= 0 ? kStringExpiredToday : kStringExpiresToday);
            }
            if (row.daysLeft < 0) {
                // The sign is turned because the text counts days in the past: -3 is shown as 3.
                return FormatText(LoadString(kStringExpiredAgo).c_str(), -row.daysLeft);
            }
            return FormatText(LoadString(kStringExpiresIn).c_str(), row.daysLeft);
        case CertificateState::NotChecked:
            return FormatText(LoadString(kStringNotChecked).c_str(), row.reason.c_str());
        case CertificateState::NotLookedUp:
            return LoadString(kStringNotLookedUp);
        case CertificateState::RenewalRefused:
            return FormatText(LoadString(kStringRenewalRefused).c_str(),
                              RenewalRefusalText(row.refusal).c_str());
        // A renewed file found beside the old one changes only the text. The state, and so the
        // keyword, stays up to date.
        case CertificateState::UpToDate:
            if (!row.renewedFile.empty()) {
                return FormatText(LoadString(kStringRenewedBeside).c_str(),
                                  row.renewedFile.c_str());
            }
            break;
    }
    return LoadString(kStringUpToDate);
}

// Leaving the last return outside the switch gives a value outside the enumeration a keyword too.
// The words go into the document, so changing one affects whatever reads it.
std::string CheckStateKeyword(CertificateState state) {
    switch (state) {
        case CertificateState::RenewalWaiting:
            return "renewal-waiting";
        case CertificateState::ExpiresSoon:
            return "expires-soon";
        case CertificateState::NotChecked:
            return "not-checked";
        case CertificateState::NotLookedUp:
            return "not-looked-up";
        case CertificateState::RenewalRefused:
            return "renewal-refused";
        case CertificateState::UpToDate:
            break;
    }
    return "up-to-date";
}

std::string CheckStoreKeyword(StoreKindId kind) {
    return StoreKindFor(kind).keyword;
}

std::string CheckVerdictKeyword(CheckVerdict verdict) {
    switch (verdict) {
        case CheckVerdict::RenewalWaiting:
            return "renewal-waiting";
        case CheckVerdict::ExpiresSoon:
            return "expires-soon";
        case CheckVerdict::StoreNotChecked:
            return "store-not-checked";
        case CheckVerdict::Stopped:
            return "stopped";
        case CheckVerdict::UpToDate:
            break;
    }
    return "up-to-date";
}

CheckDocument MakeCheckDocument(const CheckReport& report, int exitStatus) {
    CheckDocument document;
    std::tm tm{};
    char buffer[32] = {};
    // If the time cannot be converted, the zeroed buffer gives an empty text. The format needs 20
    // characters and the end mark, which fit in the 32 bytes.
    if (gmtime_r(&report.checkedAt, &tm) != nullptr) {
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    }
    document.checkedAt = buffer;
    document.checkedAtTime = static_cast<long long>(report.checkedAt);
    document.user = CurrentLoginName();
    document.warnDays = report.warnDays;
    document.source = report.source;
    document.result = CheckVerdictKeyword(report.verdict);
    document.error = report.lookupError;
    document.exitStatus = exitStatus;
    for (const CheckedCertificate& row : report.rows) {
        CheckRowRecord record;
        record.store = row.storeName;
        record.storeKind = CheckStoreKeyword(row.store.kind);
        record.location = row.store.location;
        record.certificate = row.certificate;
        record.renewal = row.renewal;
        record.refusedRenewal = row.refusedRenewal;
        record.reasonCode = RenewalRefusalKeyword(row.refusal);
        record.state = CheckStateKeyword(row.state);
        record.status = CheckStateText(row);
        // Without a certificate there is no expiry to report, so the time fields keep the defaults
        // of the record.
        if (row.certificate) {
            record.notAfterTime = row.notAfter;
            record.secondsLeft = row.secondsLeft;
            record.daysLeft = row.daysLeft;
        }
        document.rows.push_back(std::move(record));
    }
    return document;
}

namespace {

constexpr unsigned kStringRenewalsWaiting = 518;
constexpr unsigned kStringExpiresSoon = 519;
constexpr unsigned kStringOpenApplication = 520;
constexpr unsigned kStringAndMore = 521;
constexpr unsigned kStringExpiresRenewalReady = 561;
constexpr unsigned kStringSeveralExpireSoon = 562;
constexpr unsigned kStringOneRenewalWaiting = 563;
constexpr size_t kReminderLines = 5;

}  // namespace

std::optional<CheckReminder> CheckReminderFor(const CheckReport& report) {
    using VtrCommon::FormatText;
    using VtrCommon::LoadString;
    // Other verdicts, among them a stopped check and a store that was not checked, give no
    // reminder.
    if (report.verdict != CheckVerdict::RenewalWaiting &&
        report.verdict != CheckVerdict::ExpiresSoon) {
        return std::nullopt;
    }
    // The cast comes first so that the product is formed in long long; with a 32-bit int it would
    // overflow above 24855 days. A warning period of 30 days gives 2592000 seconds.
    const long long warnSeconds = static_cast<long long>(report.warnDays) * 24 * 60 * 60;
    CheckReminder reminder;
    reminder.actionLabel = LoadString(kStringOpenApplication);
    size_t counted = 0;
    size_t shown = 0;
    size_t more = 0;
    for (const CheckedCertificate& row : report.rows) {
        if (row.state != CertificateState::RenewalWaiting &&
            !ExpiresWithoutRenewal(row, report.warnDays)) {
            continue;
        }
        // A certificate that has already expired has negative seconds and so counts here as well.
        // A row without a certificate does not.
        const bool expiresSoon = row.certificate && row.secondsLeft <= warnSeconds;
        // A certificate that runs out within the warning period needs the person now.
        reminder.critical = reminder.critical || expiresSoon;
        // Counts the rows that the summary speaks of. With two renewals waiting and one other
        // certificate expiring, the count is 2 under the RenewalWaiting verdict and 3 under
        // ExpiresSoon. It is taken before the line limit, so rows that are not shown are included.
        if (row.state == CertificateState::RenewalWaiting ||
            report.verdict == CheckVerdict::ExpiresSoon) {
            ++counted;
        }
        // Rows past the limit are only counted: seven rows give five lines and a closing line for
        // 2 more.
        if (shown == kReminderLines) {
            ++more;
            continue;
        }
        // The separator is added on its own, outside the masking below, which is there to take
        // line breaks out of a line.
        if (!reminder.body.empty()) reminder.body += "\n";
        // A row may have no certificate, so the name falls back to the subject of the renewal and
        // then to the store's name.
        const std::string subject = row.certificate ? row.certificate->subject
                                    : row.renewal   ? row.renewal->subject
                                                    : row.storeName;
        // Which certificate, in how many days, and that its renewal is ready.
        std::string state = CheckStateText(row);
        // A waiting renewal is normally worded with its new end date. When the old certificate is
        // also running out, the days left matter more, and one that has already expired shows 0
        // instead of a negative number.
        if (row.state == CertificateState::RenewalWaiting && expiresSoon) {
            state = FormatText(LoadString(kStringExpiresRenewalReady).c_str(),
                               std::max(row.daysLeft, 0LL));
        }
        // One line per certificate: a line break or a hidden character in its subject must
        // not forge another line of the reminder.
        reminder.body += VtrCommon::MaskControlCharacters(subject + ": " + state);
        ++shown;
    }
    if (more > 0) {
        reminder.body += "\n" + FormatText(LoadString(kStringAndMore).c_str(), more);
    }
    if (report.verdict == CheckVerdict::RenewalWaiting) {
        reminder.summary = counted == 1 ? LoadString(kStringOneRenewalWaiting)
                                        : LoadString(kStringRenewalsWaiting);
    } else {
        // Only this plural text takes the count; the one for several waiting renewals is used
        // without a number.
        reminder.summary = counted == 1
                               ? LoadString(kStringExpiresSoon)
                               : FormatText(LoadString(kStringSeveralExpireSoon).c_str(), counted);
    }
    return reminder;
}
