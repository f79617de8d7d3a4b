#include "EveryStoreCollect.h"

#include <filesystem>
#include <utility>

#include "StoreScopedInterface.h"
#include "app/AcceptedIssuerNames.h"
#include "app/PersonalStoreBranch.h"
#include "app/PfxFileBranch.h"
#include "common/StopRequest.h"
#include "pkcs11/TokenContent.h"
#include "platform/EventLog.h"
#include "stores/NssPersonalStore.h"

namespace {

std::unique_ptr<CollectedRunStore> NewStore(std::string name) {
    auto store = std::make_unique<CollectedRunStore>();
    store->name = std::move(name);
    store->run = std::make_unique<RenewalRun>();
    store->run->issuerNames = AcceptedIssuerNames();
    return store;
}

// Keeps a store its branch collected; tells and counts one it could not read.
void Keep(std::unique_ptr<CollectedRunStore> store, bool collected,
          const StoreScopedInterface& scoped, EveryStoreCollection& collection) {
    if (collected) {
        collection.stores.push_back(std::move(store));
        return;
    }
    if (scoped.Empty()) {
        ReportEvent(EVENTLOG_INFORMATION_TYPE,
                    "No certificate to renew in " + store->name + ": passed over");
        return;
    }
    ReportEvent(EVENTLOG_WARNING_TYPE, "The store " + store->name + " was not read");
    ++collection.notRead;
}

}  // namespace

EveryStoreCollection CollectEveryStore(const std::vector<PersonalStoreEntry>& personalStores,
                                       const EveryStoreRequest& request, UserInterface& ui,
                                       const WorkflowServices& services) {
    EveryStoreCollection collection;
    for (const PersonalStoreEntry& entry : personalStores) {
        if (StopRequest::Received() != 0) return collection;
        std::unique_ptr<CollectedRunStore> store = NewStore(entry.name);
        store->personalStore = entry;
        StoreScopedInterface scoped(ui, entry.name);
        NameStoreForPasswordPrompt(entry.name);
        // Collecting only reads: the store is opened read-only whenever it can be.
        const bool collected = CollectFromPersonalStore(
            *store->run, scoped, entry.read ? entry.read : entry.open, entry.location);
        if (collected) store->run->source->storeLocation = "sql:" + entry.location;
        Keep(std::move(store), collected, scoped, collection);
    }
    for (const std::string& path : request.pfxFiles) {
        if (StopRequest::Received() != 0) return collection;
        const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
        std::unique_ptr<CollectedRunStore> store = NewStore(path);
        StoreScopedInterface scoped(ui, path, absolute);
        const bool collected = CollectFromPfxFile(*store->run, scoped);
        Keep(std::move(store), collected, scoped, collection);
    }
    if (request.card && StopRequest::Received() == 0) {
        std::unique_ptr<CollectedRunStore> store = NewStore(std::string());
        StoreScopedInterface scoped(ui, "PKCS#11");
        const bool collected =
            OpenCard(*store->run, scoped, services.pkcs11ModulePath(), store->card,
                     services.pkcs11FallbackModulePath ? services.pkcs11FallbackModulePath()
                                                       : std::string());
        store->name = store->card.tokenLabel;
        Keep(std::move(store), collected, scoped, collection);
    }
    return collection;
}

KeyIdentifierSet AllKeyIdentifiers(const EveryStoreCollection& collection) {
    KeyIdentifierSet all;
    for (const auto& store : collection.stores) {
        all.insert(store->run->keyIdentifiers.begin(), store->run->keyIdentifiers.end());
    }
    return all;
}

RenewalIssuers IssuersOfStores(const EveryStoreCollection& collection,
                               const OwnedCertificateSet& delivered) {
    std::vector<X509*> own;
    for (const auto& store : collection.stores) {
        const RenewalRun& run = *store->run;
        own.insert(own.end(), run.issuerCertificates.begin(), run.issuerCertificates.end());
        own.insert(own.end(), run.candidates.begin(), run.candidates.end());
        if (run.source && run.source->tokenContent != nullptr) {
            for (const auto& [handle, object] : run.source->tokenContent->certificates) {
                if (object.certificate) own.push_back(object.certificate.get());
            }
        }
    }
    return RenewalIssuers(AcceptedIssuerNames(), std::move(own),
                          std::vector<X509*>(delivered.begin(), delivered.end()));
}

std::vector<ProposalStore> ProposalStoresOf(const EveryStoreCollection& collection) {
    std::vector<ProposalStore> stores;
    for (const auto& store : collection.stores) {
        stores.push_back({store->name, &*store->run->source});
    }
    return stores;
}
