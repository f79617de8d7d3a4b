#include "app/CertificateCheck.h"

#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "PlanReading.h"
#include "app/AcceptedIssuerNames.h"
#include "app/CertificateStore.h"
#include "app/PersonalStores.h"
#include "app/ProposalModel.h"
#include "app/RenewalLookup.h"
#include "app/RenewalRecords.h"
#include "app/RunPlan.h"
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

// The rows of one store's certificates, paired by the renewal's own proposals. Without
// `lookedUp` the renewals are unknown: the rows tell only the expiry.
void AddRows(const RunStore& collected, const ProposalModel& model, const CheckRequest& request,
             time_t now, bool lookedUp, std::vector<CheckedCertificate>& rows) {
    const StoreReading& reading = *collected.reading;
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
            checked.store = collected.where;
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
        // A second object holding the same certificate under the same ID is one certificate.
        if (old == nullptr || model.IsExtraCopy(row)) continue;
        CheckedCertificate checked;
        checked.store = collected.where;
        checked.storeName = reading.name;
        checked.certificate = DescribeCertificateRecord(old);
        SetTimeLeft(checked, UnixTime(X509_get0_notAfter(old)), now);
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
        } else {
            checked.state = StateWithoutRenewal(checked, request.warnDays);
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
    // The check's one clock: every row is measured from the same moment.
    const time_t now = request.now != 0 ? request.now : std::time(nullptr);
    report.checkedAt = now;
    report.warnDays = request.warnDays;
    report.source = request.archivePath ? *request.archivePath : RepositoryAddressForDisplay();

    const IssuerNameSet issuers = AcceptedIssuerNames();
    // Every store of the check's plan is read through its kind's seam, as a renewal reads
    // it, but only looked at: no secret is asked and nothing is written.
    RunPlan plan;
    plan.severalStores = true;
    for (const CheckStore& where : request.stores) plan.stores.push_back({where, {}, {}, {}});
    StoreSettings common;
    common.services = &services;
    common.issuerNames = issuers;
    common.cardFallbackModule = request.cardFallbackModule;
    common.tokenName = request.tokenName;
    // The password a PFX file may need, given up front.
    const auto passwordFor = [&request](const CheckStore& where, StoreSettings& settings) {
        if (where.kind == StoreKindId::PfxFile && request.pfxPasswordFor) {
            settings.pfxPassword = request.pfxPasswordFor(where.location);
        } else if (request.pfxPassword) {
            settings.pfxPassword = request.pfxPassword->Copy();
        }
    };
    PlanReading collected;
    std::vector<StoreNotRead> notRead;
    LookPlan(plan, common, passwordFor, collected, notRead);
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

    const KeyIdentifierSet keyIdentifiers = AllKeyIdentifiers(collected);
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
    // One downloader for the whole check, as for a renewal run.
    const std::unique_ptr<IssuerDownloads> downloads =
        lookedUp && services.issuerDownloads ? services.issuerDownloads() : nullptr;
    // Paired as a renewal pairs them, each store with its own proposals.
    const std::vector<ProposalStore> paired =
        PairPlan(issuers, collected, newCertificates, IssuerFetchOf(downloads.get()));
    std::vector<CheckedCertificate> rows;
    for (size_t index = 0; index < paired.size(); ++index) {
        const ProposalModel model({paired[index]}, renewed);
        AddRows(*collected.stores[index], model, request, now, lookedUp, rows);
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

void SetTimeLeft(CheckedCertificate& row, long long notAfter, std::time_t now) {
    row.notAfter = notAfter;
    row.secondsLeft = notAfter - static_cast<long long>(now);
    row.daysLeft = WholeDays(row.secondsLeft);
}

CertificateState StateWithoutRenewal(const CheckedCertificate& row, int warnDays) {
    return row.secondsLeft <= static_cast<long long>(warnDays) * kSecondsPerDay
               ? CertificateState::ExpiresSoon
               : CertificateState::UpToDate;
}

bool ExpiresWithoutRenewal(const CheckedCertificate& row, int warnDays) {
    if (row.state == CertificateState::ExpiresSoon) return true;
    // A refused renewal is no renewal: the certificate still runs out.
    return row.state == CertificateState::RenewalRefused && row.certificate &&
           row.secondsLeft <= static_cast<long long>(warnDays) * kSecondsPerDay;
}
