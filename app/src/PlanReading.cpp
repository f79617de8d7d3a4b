/*
 * Turns a run's planned stores into readings and prepares them for the proposals. OpenPlan opens
 * stores for a renewal and keeps each store object beside its reading, while LookPlan keeps the
 * readings and lets the store object go. For a renewal, PairPlan comes after the reading: it puts
 * a verifier beside each reading and returns bare pointers into both, so the PlanReading must
 * outlive whatever uses them. MergeOutcome folds the outcomes of the stores into one.
 */
#include "PlanReading.h"

#include <algorithm>
#include <utility>

#include "StorePasswordQuestion.h"
#include "StoreScopedInterface.h"
#include "app/StorePairing.h"
#include "common/StopRequest.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "stores/NssPersonalStore.h"

namespace {

// The reading stays the empty one that RunStore makes for itself; opening the store fills it.
std::unique_ptr<RunStore> NewStore(const PlannedStore& planned, const IssuerNameSet& issuerNames,
                                   const WorkflowServices& services) {
    auto run = std::make_unique<RunStore>();
    run->where = planned.where;
    run->name = planned.where.name;
    StoreSettings settings;
    settings.services = &services;
    settings.issuerNames = issuerNames;
    settings.where = planned.where;
    settings.personalStore = planned.personalStore;
    // Runs after the common fields are set, so that a planned store can change them, and before
    // the settings are moved into the store.
    if (planned.settle) planned.settle(settings);
    run->store = MakeCertificateStore(planned.where.kind, std::move(settings));
    return run;
}

// Opens one store of several through a scoped interface; keeps it when it read candidates,
// tells and counts one it could not read.
void OpenAndKeep(std::unique_ptr<RunStore> run, StoreScopedInterface& scoped,
                 PlanReading& reading) {
    // The run is owned here by value: unless it is moved into the reading below, the store and all
    // it read are destroyed on return.
    const bool opened = run->store->Open(scoped, *run->reading);
    if (opened) {
        // A name from the plan wins; the reading's own name is known only after Open, so it can
        // only fill a gap.
        if (run->name.empty()) run->name = run->reading->name;
        reading.stores.push_back(std::move(run));
        return;
    }
    const std::string name = run->name.empty() ? run->reading->name : run->name;
    // A store without candidates is no failure: it gets an event but no entry in notRead.
    if (scoped.Empty()) {
        ReportEvent(EVENTLOG_INFORMATION_TYPE,
                    "No certificate to renew in " + name + ": passed over");
        return;
    }
    FailureReason reason = scoped.NotReadReason();
    // Events are English: the message that told why is named in English where the string
    // table knows it.
    FailureReason english = reason;
    // Only the copy is put into English; notRead receives the reason as the interface gave it.
    english.detail = VtrCommon::EnglishText(english.detail);
    ReportEvent(EVENTLOG_WARNING_TYPE,
                "The store " + name +
                    " was not read: " + FailureReasonText(english, VtrCommon::Language::English));
    reading.notRead.push_back({name, std::move(reason)});
}

}  // namespace

PlanReading OpenPlan(const RunPlan& plan, const IssuerNameSet& issuerNames, UserInterface& ui,
                     const WorkflowServices& services) {
    PlanReading reading;
    // With one store, a failure or a stop drops the whole reading. With several, a failure costs
    // just that store, and a stop returns what was read so far, so the result alone does not tell
    // a stopped run from a finished one.
    if (!plan.severalStores) {
        for (const PlannedStore& planned : plan.stores) {
            std::unique_ptr<RunStore> run = NewStore(planned, issuerNames, services);
            // A signal during a question ends it as cancelled: either way the run stops.
            if (!run->store->Open(ui, *run->reading) || StopRequest::Received() != 0) return {};
            reading.stores.push_back(std::move(run));
        }
        return reading;
    }
    for (const PlannedStore& listed : plan.stores) {
        if (StopRequest::Received() != 0) return reading;
        // A planned store stands for the stores its kind finds for it (every token), listed
        // when its turn comes.
        std::vector<PlannedStore> stores;
        if (!StoreKindFor(listed.where.kind).listEvery(listed, ui, services, stores)) {
            return reading;
        }
        for (const PlannedStore& planned : stores) {
            if (StopRequest::Received() != 0) return reading;
            const std::string& label = planned.label.empty() ? planned.where.name : planned.label;
            StoreScopedInterface scoped(ui, label,
                                        planned.where.location.empty()
                                            ? std::nullopt
                                            : std::optional<std::string>(planned.where.location));
            // The password question names the store being read, and goes through the scoped
            // interface, which notes a cancelled one as the reason the store was skipped.
            if (planned.personalStore) NameStoreForPasswordPrompt(planned.personalStore->name);
            // Needs a name and this place: it lives until the store has been opened, and it is
            // destroyed before the scoped interface it refers to.
            const StorePasswordQuestion question(scoped);
            OpenAndKeep(NewStore(planned, issuerNames, services), scoped, reading);
        }
    }
    return reading;
}

void LookPlan(const RunPlan& plan, const StoreSettings& common,
              const std::function<void(const CheckStore&, StoreSettings&)>& settingsFor,
              PlanReading& reading, std::vector<StoreNotRead>& notRead) {
    for (const PlannedStore& planned : plan.stores) {
        StoreSettings settings;
        settings.services = common.services;
        settings.issuerNames = common.issuerNames;
        settings.cardFallbackModule = common.cardFallbackModule;
        settings.tokenName = common.tokenName;
        settings.where = planned.where;
        // Comes last, so a store's own settings override the common ones.
        if (settingsFor) settingsFor(planned.where, settings);
        std::vector<std::unique_ptr<StoreReading>> readings;
        // The store object lives for this statement alone, so the readings must stand without it;
        // the runs made below have no store.
        MakeCertificateStore(planned.where.kind, std::move(settings))->Look(readings, notRead);
        for (std::unique_ptr<StoreReading>& found : readings) {
            auto run = std::make_unique<RunStore>();
            run->where = planned.where;
            // One planned store can give several readings, each with its own location. It is
            // copied before the reading is moved away; an empty one leaves the planned location.
            if (!found->location.empty()) run->where.location = found->location;
            run->reading = std::move(found);
            reading.stores.push_back(std::move(run));
        }
        // A usage error ends the look at once, but the readings gathered so far stay.
        if (!notRead.empty() && notRead.back().usageError) return;
    }
}

KeyIdentifierSet AllKeyIdentifiers(const PlanReading& reading) {
    KeyIdentifierSet all;
    for (const auto& store : reading.stores) {
        const StoreReading& read = *store->reading;
        all.insert(read.keyIdentifiers.begin(), read.keyIdentifiers.end());
    }
    return all;
}

std::vector<ProposalStore> PairPlan(const IssuerNameSet& issuerNames, PlanReading& reading,
                                    const OwnedCertificateSet& delivered,
                                    const RenewalVerifier::IssuerFetch& fetchIssuers) {
    std::vector<ProposalStore> stores;
    for (auto& store : reading.stores) {
        // The reading must have its source set. A second call replaces the verifiers and so leaves
        // the pointers returned by the first one dangling.
        store->verifier = MakeStoreVerifier(issuerNames, *store->reading, delivered, fetchIssuers);
        stores.push_back({store->name, &*store->reading->source, store->verifier.get()});
    }
    return stores;
}

void MergeOutcome(RenewalOutcome& into, RenewalOutcome from) {
    into.processedCertificates.insert(from.processedCertificates.begin(),
                                      from.processedCertificates.end());
    into.renewedFingerprints.insert(from.renewedFingerprints.begin(),
                                    from.renewedFingerprints.end());
    into.reinsertTokenAdvised = into.reinsertTokenAdvised || from.reinsertTokenAdvised;
    // The last store that wrote a file decides the name; a store that wrote none does not wipe it.
    if (!from.newFile.empty()) into.newFile = from.newFile;
    for (AppliedChange& change : from.changes) into.changes.push_back(std::move(change));
    // Stores report one after another, so their rows can interleave: rows 0 and 3 merged with row
    // 1 become 0, 1, 3. The order of changes with equal rows is not fixed.
    std::sort(into.changes.begin(), into.changes.end(),
              [](const AppliedChange& a, const AppliedChange& b) { return a.row < b.row; });
}
