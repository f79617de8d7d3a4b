#include "NssDatabaseStore.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "StoreRenewalLock.h"
#include "app/RunPlan.h"
#include "certs/CommonName.h"
#include "certs/Fingerprint.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StringTable.h"
#include "platform/CappedEvents.h"
#include "platform/EventLog.h"
#include "platform/SystemError.h"
#include "stores/NssDatabaseInUse.h"
#include "stores/NssPersonalStore.h"
#include "stores/ReplaceCertificates.h"
#include "stores/StoreErrors.h"

namespace {

constexpr unsigned kStringNothingToDo = 102;
constexpr unsigned kStringNoDatabase = 400;
constexpr unsigned kStringDatabaseInUse = 2755;
constexpr unsigned kStringNoPersonalStore = 440;
constexpr unsigned kStringStoreInUse = 441;
constexpr unsigned kStringAllPersonalStores = 445;

X509Ptr Decode(const StoreCertificate& entry) {
    const std::vector<unsigned char>& der = entry.Der();
    const unsigned char* bytes = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    if (certificate) X509_check_purpose(certificate.get(), -1, 0);
    return certificate;
}

// Certificates of certification authorities come into a store with the chain of a user
// certificate and never have a key there: no warning for them.
bool IsAuthorityCertificate(X509* certificate) {
    return certificate != nullptr && X509_check_ca(certificate) != 0;
}

// Whether the entry is a candidate: its key is held by one of the store's software
// providers, and one of the accepted issuers issued it. A certificate without its key there
// is told through `keyless`: a profile may hold thousands of other people's certificates.
bool IsCandidate(PersonalStore& store, const StoreCertificate& entry, X509* certificate,
                 const std::vector<std::string>& softwareProviders,
                 const IssuerNameSet& acceptedIssuers, CappedEventReporter& keyless) {
    const std::optional<KeyProviderInfo> info = store.GetKeyProviderInfo(entry);
    if (!info) {
        if (!IsAuthorityCertificate(certificate)) {
            keyless.Report(EVENTLOG_WARNING_TYPE,
                           StoreErrorText(store.LastCall(), store.LastError()));
        }
        return false;
    }
    if (std::find(softwareProviders.begin(), softwareProviders.end(), info->providerName) ==
        softwareProviders.end()) {
        return false;
    }
    return IsFromAcceptedIssuer(certificate, acceptedIssuers);
}

// Reads every entry of the open store into `reading`.
void ReadEntries(PersonalStore& store, const IssuerNameSet& acceptedIssuers,
                 StoreReading& reading) {
    const std::vector<std::string> softwareProviders = store.SoftwareProviderNames();
    CappedEventReporter keyless;
    for (StoreCertificatePtr entry = store.Next(nullptr); entry; entry = store.Next(entry.get())) {
        X509Ptr certificate = Decode(*entry);
        if (IsCandidate(store, *entry, certificate.get(), softwareProviders, acceptedIssuers,
                        keyless)) {
            reading.candidates.Insert(std::move(certificate));
        } else if (certificate) {
            reading.issuerCertificates.Insert(std::move(certificate));
        }
    }
    reading.keyIdentifiers = GetKeyIdentifiers(reading.candidates.view());
    reading.source = RenewalSource::ForPersonalStore(reading.candidates.view());
    reading.source->storeLocation = "sql:" + reading.location;
}

std::string WithoutSqlPrefix(const std::string& database) {
    return database.rfind("sql:", 0) == 0 ? database.substr(4) : database;
}

}  // namespace

bool NssDatabaseStore::PlanRenewal(StoreKindId self, UserInterface& ui,
                                   const WorkflowServices& services, RunPlan& plan) {
    plan = PlanOneStore(self);
    // Without a finder the store is the one the services open.
    if (!services.findPersonalStores) return true;
    std::vector<PersonalStoreEntry> stores = services.findPersonalStores();
    if (stores.empty()) {
        // None found: a message says where stores are looked for.
        ui.ShowMessage(VtrCommon::LoadString(kStringNoPersonalStore), MessageIcon::Error);
        return false;
    }
    if (stores.size() == 1) {
        plan.stores.front().personalStore = std::move(stores.front());
        return true;
    }
    // The last entry stands for all of them at once.
    PersonalStoreEntry all;
    all.name = VtrCommon::LoadString(kStringAllPersonalStores);
    all.allStores = true;
    stores.push_back(std::move(all));
    const std::optional<size_t> chosen = ui.ChoosePersonalStore(stores);
    if (!chosen || *chosen >= stores.size()) return false;
    if (stores[*chosen].allStores) {
        stores.pop_back();
        plan = PlanEveryStore(stores, {}, false);
    } else {
        plan.stores.front().personalStore = std::move(stores[*chosen]);
    }
    return true;
}

std::string NssDatabaseStore::RunText() {
    // Without a configured database the store is chosen later among those found.
    return Settings::NssDatabase().empty() ? "personal store"
                                           : "personal store " + DefaultNssDatabase();
}

std::string NssDatabaseStore::DocumentLocation(const RenewalSource* seen, const std::string&) {
    // Before the renew step (or over several stores) the default database stands for it.
    return seen != nullptr && !seen->storeLocation.empty() ? seen->storeLocation
                                                           : DefaultNssDatabase();
}

void NssDatabaseStore::Look(std::vector<std::unique_ptr<StoreReading>>& readings,
                            std::vector<StoreNotRead>& notRead) {
    const CheckStore& where = settings_.where;
    long error = 0;
    PersonalStorePtr store = OpenNssPersonalStore(where.location, error, NssAccess::Look);
    if (!store) {
        ReportEvent(EVENTLOG_WARNING_TYPE,
                    VtrCommon::FormatText("Certificate check: cannot read the NSS database %s: %s",
                                          where.location.c_str(),
                                          StoreErrorReason(TakeStoreOpenCall(), error).c_str()));
        notRead.push_back({where, {FailureKind::LookDatabaseNotOpened, {}, {}}});
        return;
    }
    auto reading = std::make_unique<StoreReading>();
    reading->name = where.name;
    reading->location = WithoutSqlPrefix(where.location);
    ReadEntries(*store, settings_.issuerNames, *reading);
    store->Close();
    readings.push_back(std::move(reading));
}

bool NssDatabaseStore::Open(UserInterface& ui, StoreReading& reading) {
    const WorkflowServices& services = *settings_.services;
    if (settings_.personalStore) {
        entry_ = *settings_.personalStore;
        // The password question names the store as the person chose it.
        if (!entry_.name.empty()) NameStoreForPasswordPrompt(entry_.name);
    } else {
        entry_.open = services.openPersonalStore;
        entry_.read = services.readPersonalStore;
    }
    reading.name = entry_.name;
    reading.location =
        entry_.location.empty() ? WithoutSqlPrefix(DefaultNssDatabase()) : entry_.location;

    // One renewal of the database at a time: it is read below under the lock.
    if (!LockStoreForRenewal("nss\n" + StoreLockPath(reading.location),
                             reading.name.empty() ? reading.location : reading.name, ui, reading)) {
        return false;
    }
    // Collecting only reads: the store is opened read-only whenever it can be.
    const PersonalStoreOpener& read = entry_.read ? entry_.read : entry_.open;
    long error = 0;
    PersonalStorePtr store = read(error);
    if (!store) {
        if (IsMissingStoreError(error)) {
            // No database where the store should be: name the folder, create nothing.
            const std::string folder =
                entry_.location.empty() ? PersonalStoreLocation() : entry_.location;
            ReportEvent(
                EVENTLOG_ERROR_TYPE,
                VtrCommon::FormatText(
                    VtrCommon::LoadString(kStringNoDatabase, VtrCommon::Language::English).c_str(),
                    folder.c_str()));
            ui.ShowMessage(VtrCommon::FormatText(VtrCommon::LoadString(kStringNoDatabase).c_str(),
                                                 folder.c_str()),
                           MessageIcon::Error);
        } else if (IsBadDatabaseError(error) && NssDatabaseWriteLocked(reading.location)) {
            // SQLite's "busy" reaches us as a bad database: say who holds it.
            ReportStoreOpenError(error, false);
            ReportEvent(EVENTLOG_ERROR_TYPE,
                        "The database " + reading.location + " is in use by another program");
            ui.ShowMessage(
                VtrCommon::FormatText(VtrCommon::LoadString(kStringDatabaseInUse).c_str(),
                                      reading.location.c_str()),
                MessageIcon::Error);
        } else if (!IsUserCancelledError(error)) {
            // A cancelled database password question stops without a message.
            ReportStoreOpenError(error, false);
            ui.ShowMessage(GetSystemErrorText(error), MessageIcon::Error);
        }
        return false;
    }
    ReadEntries(*store, settings_.issuerNames, reading);
    store->Close();
    if (reading.candidates.empty()) {
        ui.ShowNoCertificates();
        return false;
    }
    // A running program that holds the store sees the change only after it restarts: told
    // before the person is asked to confirm, not after.
    if (ui.MayChangeStores() && entry_.inUse && entry_.inUse()) {
        ui.ShowMessage(VtrCommon::FormatText(VtrCommon::LoadString(kStringStoreInUse).c_str(),
                                             entry_.name.c_str()),
                       MessageIcon::Warning);
    }
    return true;
}

ApplyStatus NssDatabaseStore::Apply(const ProposalModel& model, UserInterface& ui,
                                    RenewalOutcome& outcome) {
    outcome = RenewalOutcome{};
    const RenewalSource& source = model.Source();
    ReplacementMap chosen;
    PathAuthorityMap authorities;
    std::map<std::string, size_t> rowOf;
    for (const size_t row : TickedReplacements(model, outcome)) {
        const std::string& fingerprint = model.OwnFingerprint(row);
        chosen[fingerprint] = model.RowChoice(row);
        authorities[fingerprint] = model.PathCertificates(row);
        rowOf[fingerprint] = row;
    }
    if (chosen.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNothingToDo), MessageIcon::Information);
        return ApplyStatus::NothingToDo;
    }
    const PersonalStoreOpener& open =
        entry_.open ? entry_.open : settings_.services->openPersonalStore;
    bool cancelled = false;
    const ChangeResults results =
        ApplyStoreReplacements(chosen, model.Renewed(), open, &cancelled, authorities);
    if (cancelled) {
        outcome = RenewalOutcome{};
        return ApplyStatus::Cancelled;
    }
    for (const auto& [oldFingerprint, row] : rowOf) {
        AppliedChange change;
        change.row = row;
        change.oldFingerprint = oldFingerprint;
        const auto found = results.find(oldFingerprint);
        change.succeeded = found != results.end() && found->second.done;
        if (change.succeeded) {
            outcome.renewedFingerprints[oldFingerprint] = chosen[oldFingerprint];
            change.alreadyThere = found->second.alreadyThere;
        } else if (found != results.end()) {
            change.what = found->second.what;
            change.reason = found->second.why;
        }
        change.place = ChangePlace::PersonalStore;
        change.where = source.storeLocation.empty() ? DefaultNssDatabase() : source.storeLocation;
        outcome.changes.push_back(std::move(change));
    }
    std::sort(outcome.changes.begin(), outcome.changes.end(),
              [](const AppliedChange& a, const AppliedChange& b) { return a.row < b.row; });
    return ApplyStatus::Applied;
}
