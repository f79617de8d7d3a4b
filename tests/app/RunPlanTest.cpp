#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/RunPlan.h"

namespace {

PersonalStoreEntry Entry(const std::string& name) {
    PersonalStoreEntry entry;
    entry.name = name;
    entry.location = "/home/user/." + name;
    return entry;
}

// A run over every store lists them in one order: the personal stores found, each file as
// named (opened by its absolute path), then the card's token, which names itself once read.
TEST(RunPlan, EveryStoreListsEachStoreOnceInTheOrderOfTheRun) {
    const RunPlan plan = PlanEveryStore({Entry("firefox"), Entry("thunderbird")},
                                        {"relative/my cert.p12", "/abs/other.pfx"}, true);
    EXPECT_TRUE(plan.severalStores);
    ASSERT_EQ(plan.stores.size(), 5u);
    struct Expected {
        StoreKindId kind;
        std::string name;
        bool personalStore;
    };
    const Expected expected[] = {
        {StoreKindId::NssDatabase, "firefox", true},
        {StoreKindId::NssDatabase, "thunderbird", true},
        {StoreKindId::PfxFile, "relative/my cert.p12", false},
        {StoreKindId::PfxFile, "/abs/other.pfx", false},
        {StoreKindId::Token, "", false},
    };
    for (size_t index = 0; index < plan.stores.size(); ++index) {
        SCOPED_TRACE(index);
        const PlannedStore& store = plan.stores[index];
        EXPECT_EQ(store.where.kind, expected[index].kind);
        EXPECT_EQ(store.where.name, expected[index].name);
        EXPECT_EQ(store.personalStore.has_value(), expected[index].personalStore);
    }
    EXPECT_EQ(plan.stores[0].personalStore->location, "/home/user/.firefox");
    EXPECT_EQ(plan.stores[2].where.location,
              (std::filesystem::current_path() / "relative/my cert.p12").lexically_normal());
    EXPECT_EQ(plan.stores[3].where.location, "/abs/other.pfx");
    EXPECT_FALSE(plan.stores[4].label.empty());
}

// A renewal of one store leaves where it is to the store (it asks when it opens); a run
// over nothing has no store.
TEST(RunPlan, OneStoreAndNoStore) {
    for (const StoreKind& kind : StoreKinds()) {
        const RunPlan plan = PlanOneStore(kind.id);
        EXPECT_FALSE(plan.severalStores);
        ASSERT_EQ(plan.stores.size(), 1u);
        EXPECT_EQ(plan.stores[0].where.kind, kind.id);
        EXPECT_TRUE(plan.stores[0].where.location.empty());
        EXPECT_FALSE(plan.stores[0].personalStore);
    }
    EXPECT_TRUE(PlanEveryStore({}, {}, false).stores.empty());
}

}  // namespace
