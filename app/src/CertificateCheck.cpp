#include "app/CertificateCheck.h"

#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "app/AcceptedIssuerNames.h"
#include "app/CertificateStore.h"
#include "app/PersonalStores.h"
#include "app/ProposalModel.h"
#include "app/RenewalLookup.h"
#include "app/RenewalRecords.h"
#include "app/StorePairing.h"
#include "certs/Fingerprint.h"
#include "certs/RepositoryQuery.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "stores/NssDatabaseFinder.h"

namespace {

constexpr long long kSecondsPerDay = 24 * 60 * 60;

// Unix time of an ASN.1 time (0 when it cannot be read).
long long UnixTime(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return 0;
    return static_cast<long long>(timegm(&tm));
}

// Whole days, rounded towards zero: 0 on the day of expiry, before and after it.
long long WholeDays(long long seconds) {
    return seconds / kSecondsPerDay;
}

// A store that was read, and where: its rows name it.
struct LookedAt {
    CheckStore store;
    std::unique_ptr<StoreReading> reading;
};

// The rows of one store's certificates, paired by the renewal's own proposals. Without
// `lookedUp` the renewals are unknown: the rows tell only the expiry.
void AddRows(const LookedAt& collected, const IssuerNameSet& issuers,
             const OwnedCertificateSet& renewedCertificates, const NewCertificateMap& renewed,
             IssuerDownloads* downloads, const CheckRequest& request, time_t now, bool lookedUp,
             std::vector<CheckedCertificate>& rows) {
    const StoreReading& reading = *collected.reading;
    const StoreProposals proposals(issuers, reading, renewedCertificates, renewed,
                                   IssuerFetchOf(downloads));
    const ProposalModel& model = proposals.Model();
    for (size_t row = 0; row < model.RowCount(); ++row) {
        const bool refused = model.Refusal(row) != RenewalRefusal::None;
        if (model.RowKind(row) == ProposalRowKind::CardKey) {
            // A key on the card without a certificate: its certificate waits when the
            // renewal would install one; a refused one is told.
            X509* waiting = model.ShownCertificate(row);
            const bool installs =
                waiting != nullptr && model.Operation(row) == RowOperation::Install;
            if (!lookedUp || (!installs && !refused)) continue;
            CheckedCertificate checked;
            checked.store = collected.store;
            checked.storeName = reading.name;
            if (installs) {
                checked.renewal = DescribeCertificateRecord(waiting);
                checked.state = CertificateState::RenewalWaiting;
            } else {
                checked.refusedRenewal = DescribeCertificateRecord(model.RefusedCertificate(row));
                checked.refusal = model.Refusal(row);
                checked.state = CertificateState::RenewalRefused;
            }
            rows.push_back(std::move(checked));
            continue;
        }
        X509* old = model.OldCertificate(row);
        if (old == nullptr) continue;
        CheckedCertificate checked;
        checked.store = collected.store;
        checked.storeName = reading.name;
        checked.certificate = DescribeCertificateRecord(old);
        checked.notAfter = UnixTime(X509_get0_notAfter(old));
        checked.secondsLeft = checked.notAfter - static_cast<long long>(now);
        checked.daysLeft = WholeDays(checked.secondsLeft);
        if (!reading.renewedBeside.empty()) {
            // Renewed already, into a new file beside it: nothing waits.
            checked.state = CertificateState::UpToDate;
            checked.renewedFile = reading.renewedBeside;
        } else if (!lookedUp) {
            checked.state = CertificateState::NotLookedUp;
        } else if (model.Operation(row) == RowOperation::DeleteAndInstall) {
            checked.state = CertificateState::RenewalWaiting;
            checked.renewal = DescribeCertificateRecord(model.ShownCertificate(row));
        } else if (refused) {
            checked.state = CertificateState::RenewalRefused;
            checked.refusedRenewal = DescribeCertificateRecord(model.RefusedCertificate(row));
            checked.refusal = model.Refusal(row);
        } else if (checked.secondsLeft <=
                   static_cast<long long>(request.warnDays) * kSecondsPerDay) {
            checked.state = CertificateState::ExpiresSoon;
        } else {
            checked.state = CertificateState::UpToDate;
        }
        rows.push_back(std::move(checked));
    }
}

CheckVerdict VerdictOf(const std::vector<CheckedCertificate>& rows, int warnDays) {
    bool expiresSoon = false;
    bool notChecked = false;
    for (const CheckedCertificate& row : rows) {
        if (row.state == CertificateState::RenewalWaiting) return CheckVerdict::RenewalWaiting;
        if (ExpiresWithoutRenewal(row, warnDays)) expiresSoon = true;
        if (row.state == CertificateState::NotChecked) notChecked = true;
    }
    if (expiresSoon) return CheckVerdict::ExpiresSoon;
    return notChecked ? CheckVerdict::StoreNotChecked : CheckVerdict::UpToDate;
}

void ReportCheckEvent(const CheckReport& report) {
    size_t waiting = 0;
    size_t expiring = 0;
    size_t notChecked = 0;
    size_t refused = 0;
    for (const CheckedCertificate& row : report.rows) {
        waiting += row.state == CertificateState::RenewalWaiting;
        expiring += ExpiresWithoutRenewal(row, report.warnDays);
        notChecked += row.state == CertificateState::NotChecked;
        refused += row.state == CertificateState::RenewalRefused;
    }
    ReportEvent(EVENTLOG_INFORMATION_TYPE,
                VtrCommon::FormatText("Certificate check: %zu rows, %zu renewals waiting, %zu "
                                      "expiring without renewal, %zu stores not checked, %zu "
                                      "renewals refused",
                                      report.rows.size(), waiting, expiring, notChecked, refused));
}

}  // namespace

CheckReport RunCertificateCheck(const CheckRequest& request, const WorkflowServices& services) {
    CheckReport report;
    report.checkedAt = std::time(nullptr);
    report.warnDays = request.warnDays;
    report.source = request.archivePath ? *request.archivePath : RepositoryAddressForDisplay();

    const IssuerNameSet issuers = AcceptedIssuerNames();
    // Every store is read through its kind's seam, as a renewal reads it, but only looked
    // at: no secret is asked and nothing is written.
    std::vector<LookedAt> collected;
    for (const CheckStore& where : request.stores) {
        StoreSettings settings;
        settings.services = &services;
        settings.issuerNames = issuers;
        settings.where = where;
        if (where.kind == CheckStoreKind::PfxFile && request.pfxPasswordFor) {
            settings.pfxPassword = request.pfxPasswordFor(where.location);
        } else if (request.pfxPassword) {
            settings.pfxPassword = request.pfxPassword->Copy();
        }
        settings.cardFallbackModule = request.cardFallbackModule;
        settings.tokenName = request.tokenName;
        std::vector<std::unique_ptr<StoreReading>> readings;
        std::vector<StoreNotRead> notRead;
        MakeCertificateStore(where.kind, std::move(settings))->Look(readings, notRead);
        for (std::unique_ptr<StoreReading>& reading : readings) {
            CheckStore store = where;
            store.location = reading->location.empty() ? where.location : reading->location;
            collected.push_back({std::move(store), std::move(reading)});
        }
        for (StoreNotRead& failed : notRead) {
            if (failed.usageError) {
                report.usageError = FailureReasonText(failed.reason);
                return report;
            }
            CheckedCertificate row;
            row.store = failed.store;
            row.storeName = failed.store.name;
            row.state = CertificateState::NotChecked;
            row.reason = FailureReasonText(failed.reason);
            report.rows.push_back(std::move(row));
        }
    }

    KeyIdentifierSet keyIdentifiers;
    for (const LookedAt& store : collected) {
        keyIdentifiers.insert(store.reading->keyIdentifiers.begin(),
                              store.reading->keyIdentifiers.end());
    }
    OwnedCertificateSet newCertificates;
    bool lookedUp = true;
    if (!keyIdentifiers.empty()) {
        std::string errorText;
        Cancellation never;  // nobody waits at a window to cancel an unattended check
        newCertificates =
            LookUpRenewals(keyIdentifiers, request.archivePath, services, errorText, never);
        if (newCertificates.empty() && !errorText.empty()) {
            lookedUp = false;
            report.lookupError = errorText;
            ReportEvent(EVENTLOG_ERROR_TYPE,
                        "Certificate check stopped: the renewed certificates could not be read");
        }
    }
    const NewCertificateMap renewed = BuildFingerprintMap(newCertificates.view());
    const time_t now = std::time(nullptr);
    // One downloader for the whole check, as for a renewal run.
    const std::unique_ptr<IssuerDownloads> downloads =
        lookedUp && services.issuerDownloads ? services.issuerDownloads() : nullptr;
    std::vector<CheckedCertificate> rows;
    for (const LookedAt& store : collected) {
        AddRows(store, issuers, newCertificates, renewed, downloads.get(), request, now, lookedUp,
                rows);
    }
    // Stores that could not be read come after the certificates.
    rows.insert(rows.end(), report.rows.begin(), report.rows.end());
    report.rows = std::move(rows);
    // A failed lookup still leaves the expiry of every certificate read, which monitoring
    // needs most exactly then.
    if (!lookedUp) {
        report.verdict = CheckVerdict::Stopped;
        return report;
    }
    report.verdict = VerdictOf(report.rows, request.warnDays);
    ReportCheckEvent(report);
    return report;
}

bool ExpiresWithoutRenewal(const CheckedCertificate& row, int warnDays) {
    if (row.state == CertificateState::ExpiresSoon) return true;
    // A refused renewal is no renewal: the certificate still runs out.
    return row.state == CertificateState::RenewalRefused && row.certificate &&
           row.secondsLeft <= static_cast<long long>(warnDays) * kSecondsPerDay;
}

std::vector<CheckStore> CheckStoresFor(const std::optional<std::string>& nssDatabase,
                                       const std::vector<std::string>& pfxFiles, bool withCard,
                                       const std::string& cardModule) {
    std::vector<CheckStore> stores;
    // The database given, or else every one the user's programs keep, found as a renewal
    // finds them.
    for (const PersonalStoreEntry& found :
         FindPersonalStores(nssDatabase.value_or(Settings::NssDatabase()), UserHomeDirectory())) {
        stores.push_back({CheckStoreKind::PersonalStore, found.name, found.location});
    }
    for (const std::string& file : pfxFiles) {
        stores.push_back({CheckStoreKind::PfxFile, file, file});
    }
    if (withCard) stores.push_back({CheckStoreKind::Card, cardModule, cardModule});
    return stores;
}
