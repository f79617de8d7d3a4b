/*
 * Opens the stores of a renewal run one after another and sorts them into those with candidates,
 * those that could not be read and those with nothing to renew. CollectEveryStore does the reading
 * and keeps each opened store on the heap. MakeStoreVerifiers must then run before
 * ProposalStoresOf, which hands out plain pointers to the verifiers and sources. MergeOutcome
 * joins the outcomes of separate renewals into one.
 */
#include "EveryStoreCollect.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "StorePasswordQuestion.h"
#include "StoreScopedInterface.h"
#include "app/StorePairing.h"
#include "common/StopRequest.h"
#include "common/StringTable.h"
#include "pkcs11/TokenContent.h"
#include "platform/EventLog.h"
#include "stores/NssPersonalStore.h"

namespace {

std::unique_ptr<CollectedRunStore> NewStore(CheckStoreKind kind, std::string name,
                                            const IssuerNameSet& issuerNames,
                                            const WorkflowServices& services,
                                            std::optional<PersonalStoreEntry> entry = {}) {
    auto collected = std::make_unique<CollectedRunStore>();
    collected->name = std::move(name);
    StoreSettings settings;
    // Passed by address and not copied, so the services must last for as long as the store uses
    // them.
    settings.services = &services;
    settings.issuerNames = issuerNames;
    settings.personalStore = std::move(entry);
    collected->store = MakeCertificateStore(kind, std::move(settings));
    return collected;
}

// Opens the store through a scoped interface; keeps it when it read candidates, tells and
// counts one it could not read.
void OpenAndKeep(std::unique_ptr<CollectedRunStore> collected, StoreScopedInterface& scoped,
                 EveryStoreCollection& collection) {
    const bool opened = collected->store->Open(scoped, collected->reading);
    if (opened) {
        // A store created without a name, as the card is, takes the one that Open has put into the
        // reading.
        if (collected->name.empty()) collected->name = collected->reading.name;
        collection.stores.push_back(std::move(collected));
        return;
    }
    const std::string name = collected->name.empty() ? collected->reading.name : collected->name;
    // Asked only after Open, as the scoped interface gathers what happened during it. A store with
    // nothing to renew is no failure, so it is logged as information and left out of `notRead`.
    if (scoped.Empty()) {
        ReportEvent(EVENTLOG_INFORMATION_TYPE,
                    "No certificate to renew in " + name + ": passed over");
        return;
    }
    FailureReason reason = scoped.NotReadReason();
    // Events are English: the message that told why is named in English where the string
    // table knows it.
    FailureReason english = reason;
    english.detail = VtrCommon::EnglishText(english.detail);
    ReportEvent(EVENTLOG_WARNING_TYPE,
                "The store " + name +
                    " was not read: " + FailureReasonText(english, VtrCommon::Language::English));
    collection.notRead.push_back({name, std::move(reason)});
}

}  // namespace

EveryStoreCollection CollectEveryStore(const std::vector<PersonalStoreEntry>& personalStores,
                                       const EveryStoreRequest& request,
                                       const IssuerNameSet& issuerNames, UserInterface& ui,
                                       const WorkflowServices& services) {
    EveryStoreCollection collection;
    for (const PersonalStoreEntry& entry : personalStores) {
        // A stop request is looked at between stores. Stores opened so far are returned, and
        // nothing is recorded for those not reached.
        if (StopRequest::Received() != 0) return collection;
        StoreScopedInterface scoped(ui, entry.name);
        // The password question names the store being read, and goes through the scoped
        // interface, which notes a cancelled one as the reason the store was skipped.
        NameStoreForPasswordPrompt(entry.name);
        // Must be a named object: it then lives to the end of this pass and is in place while the
        // store is opened, where a temporary would already be gone.
        const StorePasswordQuestion question(scoped);
        OpenAndKeep(
            NewStore(CheckStoreKind::PersonalStore, entry.name, issuerNames, services, entry),
            scoped, collection);
    }
    for (const std::string& path : request.pfxFiles) {
        if (StopRequest::Received() != 0) return collection;
        std::error_code error;
        // With the working folder "/home/u", "a/../b.pfx" becomes "/home/u/b.pfx". If no absolute
        // path can be formed, the path is used as given.
        const std::filesystem::path absolute = std::filesystem::absolute(path, error);
        StoreScopedInterface scoped(ui, path, error ? path : absolute.lexically_normal().string());
        OpenAndKeep(NewStore(CheckStoreKind::PfxFile, path, issuerNames, services), scoped,
                    collection);
    }
    if (request.card && StopRequest::Received() == 0) {
        StoreScopedInterface scoped(ui, "PKCS#11");
        OpenAndKeep(NewStore(CheckStoreKind::Card, std::string(), issuerNames, services), scoped,
                    collection);
    }
    return collection;
}

KeyIdentifierSet AllKeyIdentifiers(const EveryStoreCollection& collection) {
    KeyIdentifierSet all;
    for (const auto& store : collection.stores) {
        // The identifiers are copied, so the result does not depend on the collection afterwards.
        all.insert(store->reading.keyIdentifiers.begin(), store->reading.keyIdentifiers.end());
    }
    return all;
}

void MakeStoreVerifiers(const IssuerNameSet& issuerNames, EveryStoreCollection& collection,
                        const OwnedCertificateSet& delivered,
                        const RenewalVerifier::IssuerFetch& fetchIssuers) {
    for (auto& store : collection.stores) {
        // Needs the finished readings and the delivered certificates, so it comes after
        // collecting. A second call replaces the earlier verifiers, and pointers handed out before
        // then no longer hold.
        store->verifier = MakeStoreVerifier(issuerNames, store->reading, delivered, fetchIssuers);
    }
}

std::vector<ProposalStore> ProposalStoresOf(const EveryStoreCollection& collection) {
    std::vector<ProposalStore> stores;
    for (const auto& store : collection.stores) {
        // These pointers lead into the collection, which must outlive the result. Each store must
        // have its source, as it is dereferenced without a test; the verifier is null until
        // MakeStoreVerifiers has run.
        stores.push_back({store->name, &*store->reading.source, store->verifier.get()});
    }
    return stores;
}

void MergeOutcome(RenewalOutcome& into, RenewalOutcome from) {
    into.processedCertificates.insert(from.processedCertificates.begin(),
                                      from.processedCertificates.end());
    into.renewedFingerprints.insert(from.renewedFingerprints.begin(),
                                    from.renewedFingerprints.end());
    // Once advised, the advice stays, whatever later outcomes say.
    into.reinsertTokenAdvised = into.reinsertTokenAdvised || from.reinsertTokenAdvised;
    // The last path that is not empty wins; an outcome without a new file leaves the earlier path
    // alone.
    if (!from.newPfxPath.empty()) into.newPfxPath = from.newPfxPath;
    for (AppliedChange& change : from.changes) into.changes.push_back(std::move(change));
    // Sorting after every merge keeps the changes in row order, whichever store was renewed first.
    // Changes with the same row have no fixed order among themselves.
    std::sort(into.changes.begin(), into.changes.end(),
              [](const AppliedChange& a, const AppliedChange& b) { return a.row < b.row; });
}
