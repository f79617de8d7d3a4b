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

RunPlan PlanEveryStore(const std::vector<PersonalStoreEntry>& personalStores,
                       const std::vector<std::string>& pfxFiles, bool card) {
    RunPlan plan;
    plan.severalStores = true;
    for (const PersonalStoreEntry& entry : personalStores) {
        PlannedStore store;
        store.where = {StoreKindId::NssDatabase, entry.name, std::string()};
        store.personalStore = entry;
        plan.stores.push_back(std::move(store));
    }
    for (const std::string& path : pfxFiles) {
        // The file as given names the store; it is opened by its absolute path.
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(path, error);
        PlannedStore store;
        store.where = {StoreKindId::PfxFile, path,
                       error ? path : absolute.lexically_normal().string()};
        plan.stores.push_back(std::move(store));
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
                                       const std::string& cardModule) {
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
    if (withCard) stores.push_back({StoreKindId::Token, cardModule, cardModule});
    return stores;
}
