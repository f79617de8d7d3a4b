#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/StoreKinds.h"
#include "app/StructuredOutput.h"
#include "app/WorkflowServices.h"
#include "certs/RenewalRefusal.h"
#include "common/SecretString.h"

// A read-only look at every store the user has: which certificates have a renewal waiting
// in the repository and which expire soon without one. It asks for no secret and changes
// nothing: NSS databases are opened read-only without logging in, tokens are read in a
// read-only session without login (public objects only), and a PFX file is opened only
// when it needs no password or the password was given.

// A store to look at.
struct CheckStore {
    StoreKindId kind = StoreKindId::NssDatabase;
    std::string name;      // for people: the database's name, the file, the module
    std::string location;  // the NSS database folder, the PFX file or the module path
};

enum class CertificateState {
    UpToDate,        // no renewal, and it does not expire within the warning period
    RenewalWaiting,  // the repository holds its renewal
    ExpiresSoon,     // expires within the warning period (or has expired), no renewal
    NotChecked,      // the store could not be read (see `reason`)
    NotLookedUp,     // read, but the renewals could not be looked up (the check stopped)
    RenewalRefused   // the repository holds a certificate for its key that is refused
};

// One row of the check: a certificate, or a store that could not be looked at.
struct CheckedCertificate {
    CheckStore store;
    std::string storeName;                         // the store's name; for a card the token's label
    std::optional<CertificateRecord> certificate;  // none for a store not checked
    std::optional<CertificateRecord> renewal;      // the waiting renewal
    CertificateState state = CertificateState::UpToDate;
    long long notAfter = 0;     // the certificate's notAfter as Unix time
    long long secondsLeft = 0;  // until the certificate's notAfter (negative: expired)
    long long daysLeft = 0;     // whole days, rounded down
    std::string reason;         // not checked: why, in the user-interface language
    std::string renewedFile;    // a PFX file already renewed beside it: the new file's name
    // A refused renewal: the certificate refused and why.
    std::optional<CertificateRecord> refusedRenewal;
    RenewalRefusal refusal = RenewalRefusal::None;
};

// The row's time left at `now` for a certificate whose notAfter is `notAfter` (Unix time):
// seconds, and whole days rounded towards zero, so that the day of expiry is day 0 on
// both sides of the moment itself.
void SetTimeLeft(CheckedCertificate& row, long long notAfter, std::time_t now);

// The state of a read certificate with no renewal waiting and none refused: ExpiresSoon
// when its time left is within the warning period (or it has run out), else UpToDate.
CertificateState StateWithoutRenewal(const CheckedCertificate& row, int warnDays);

// Whether the row counts as expiring soon: a certificate without a renewal (none, or only a
// refused one) that runs out within the warning period or has run out.
bool ExpiresWithoutRenewal(const CheckedCertificate& row, int warnDays);

enum class CheckVerdict {
    UpToDate,         // nothing needs attention
    RenewalWaiting,   // at least one renewal waits (wins over ExpiresSoon)
    ExpiresSoon,      // at least one certificate expires soon without a renewal
    StoreNotChecked,  // a store that was found or named could not be read
    Stopped           // the repository or archive could not be read
};

struct CheckRequest {
    std::vector<CheckStore> stores;
    std::optional<SecretString> pfxPassword;  // tried on every PFX file that needs one
    // When set, gives each PFX file's password instead (by its path as named).
    std::function<std::optional<SecretString>(const std::string& pfxPath)> pfxPasswordFor;
    std::optional<std::string> archivePath;  // renewals from this ZIP, not the repository
    // The card's module to try when the card store's own cannot be loaded (p11-kit's proxy
    // when no module was chosen); empty for none.
    std::string cardFallbackModule;
    // Only the card's token this label or PKCS#11 URI names (see TokenName); empty for all.
    std::string tokenName;
    int warnDays = 30;
    // The moment the check is made for: every row's time left and the report's time are
    // measured from it. The front end reads the clock once and passes it in.
    std::time_t now = 0;
};

struct CheckReport {
    std::vector<CheckedCertificate> rows;
    CheckVerdict verdict = CheckVerdict::UpToDate;
    std::string lookupError;  // the reason of a Stopped verdict, user-interface language
    // The request could not be carried out as asked (a --token that fits no token, or
    // several): nothing was looked up, and the front end says this as a usage error.
    std::string usageError;
    std::string source;  // the repository address or the ZIP file
    time_t checkedAt = 0;
    int warnDays = 30;
};

// Looks at every store of the request, asks the repository once for all keys found (or
// reads the archive), pairs old and new certificates by the renewal's own rule and returns
// one row per certificate, in the order of the stores.
CheckReport RunCertificateCheck(const CheckRequest& request,
                                const WorkflowServices& services = DefaultWorkflowServices());

// A store file named before the run, of a kind whose store is one file (CheckStore's kind
// and the path as given).
struct NamedStoreFile {
    StoreKindId kind;
    std::string path;
};

// The stores a check looks at: the NSS database given, or else every one found in the
// user's home; each PFX file; each file of `otherFiles`; and the card module's tokens when
// `withCard`.
std::vector<CheckStore> CheckStoresFor(const std::optional<std::string>& nssDatabase,
                                       const std::vector<std::string>& pfxFiles, bool withCard,
                                       const std::string& cardModule,
                                       const std::vector<NamedStoreFile>& otherFiles = {});

// The row's status in the user-interface language: "up to date", "renewal waiting (until
// 2027-12-01)", "expires in 12 days, no renewal yet", "not checked (password needed)",
// "renewal not known (the lookup failed)", "renewal refused (its issuer is ...)".
std::string CheckStateText(const CheckedCertificate& row);

// Language-independent keywords for documents: "up-to-date", "renewal-waiting",
// "expires-soon", "not-checked", "not-looked-up", "renewal-refused"; "personal", "pfx", "card"; and
// for the verdict "up-to-date", "renewal-waiting", "expires-soon", "store-not-checked", "stopped".
std::string CheckStateKeyword(CertificateState state);
std::string CheckStoreKeyword(StoreKindId kind);
std::string CheckVerdictKeyword(CheckVerdict verdict);

// The report as the check document of the structured output.
CheckDocument MakeCheckDocument(const CheckReport& report, int exitStatus);

// The desktop reminder for a report: what waits and what expires, with an action that
// opens the desktop application; nothing (no summary) when nothing needs attention.
struct CheckReminder {
    std::string summary;
    std::string body;
    std::string actionLabel;
    bool critical = false;  // a certificate expires within the warning period
};
std::optional<CheckReminder> CheckReminderFor(const CheckReport& report);
