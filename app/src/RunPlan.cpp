#include "app/RunPlan.h"

#include <filesystem>
#include <system_error>

#include "common/Settings.h"
#include "stores/NssDatabaseFinder.h"

RunPlan PlanOneStore(StoreKindId kind) {
    RunPlan plan;
    PlannedStore store;
    store.where.kind = kind;
    plan.stores.push_back(std::move(store));
    return plan;
}

namespace {

// A store that is one file named before the run: the file as given names it; it is opened
// by its absolute path.
PlannedStore PlannedFile(StoreKindId kind, const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    PlannedStore store;
    store.where = {kind, path, error ? path : absolute.lexically_normal().string()};
    return store;
}

}  // namespace

RunPlan PlanEveryStore(const std::vector<PersonalStoreEntry>& personalStores,
                       const std::vector<std::string>& pfxFiles, bool card,
                       const std::vector<NamedStoreFile>& otherFiles) {
    RunPlan plan;
    plan.severalStores = true;
    for (const PersonalStoreEntry& entry : personalStores) {
        PlannedStore store;
        store.where = {StoreKindId::NssDatabase, entry.name, std::string()};
        store.personalStore = entry;
        plan.stores.push_back(std::move(store));
    }
    for (const std::string& path : pfxFiles) {
        plan.stores.push_back(PlannedFile(StoreKindId::PfxFile, path));
    }
    for (const NamedStoreFile& file : otherFiles) {
        plan.stores.push_back(PlannedFile(file.kind, file.path));
    }
    if (card) {
        // The token names itself once read; until then messages name the card's interface.
        PlannedStore store;
        store.where.kind = StoreKindId::Token;
        store.label = "PKCS#11";
        plan.stores.push_back(std::move(store));
    }
    return plan;
}

std::vector<PersonalStoreEntry> FindRunPersonalStores(const WorkflowServices& services) {
    return services.findPersonalStores ? services.findPersonalStores() : FindUserPersonalStores();
}

std::vector<CheckStore> CheckStoresFor(const std::optional<std::string>& nssDatabase,
                                       const std::vector<std::string>& pfxFiles, bool withCard,
                                       const std::string& cardModule,
                                       const std::vector<NamedStoreFile>& otherFiles) {
    std::vector<CheckStore> stores;
    // The database given, or else every one the user's programs keep, found as a renewal
    // finds them.
    for (const PersonalStoreEntry& found :
         FindPersonalStores(nssDatabase.value_or(Settings::NssDatabase()), UserHomeDirectory())) {
        stores.push_back({StoreKindId::NssDatabase, found.name, found.location});
    }
    for (const std::string& file : pfxFiles) {
        stores.push_back({StoreKindId::PfxFile, file, file});
    }
    for (const NamedStoreFile& file : otherFiles) stores.push_back({file.kind, file.path, file.path});
    if (withCard) stores.push_back({StoreKindId::Token, cardModule, cardModule});
    return stores;
}
