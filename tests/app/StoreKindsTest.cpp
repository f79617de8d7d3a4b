#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/CertificateStore.h"
#include "app/RenewalRecords.h"
#include "app/StoreKinds.h"

namespace {

// Every registered kind brings what the workflow, the records and the front ends ask of
// it, and each of them finds the kind by its choice, its check kind and its keyword.
TEST(StoreKinds, EveryRegisteredKindHasItsWordsPlacesAndStore) {
    std::set<std::string> keywords;
    std::set<StoreChoice> choices;
    std::set<CheckStoreKind> kinds;
    for (const StoreKind& kind : StoreKinds()) {
        SCOPED_TRACE(kind.keyword);
        ASSERT_NE(kind.keyword, nullptr);
        EXPECT_FALSE(std::string(kind.keyword).empty());
        EXPECT_TRUE(keywords.insert(kind.keyword).second);
        EXPECT_TRUE(choices.insert(kind.choice).second);
        EXPECT_TRUE(kinds.insert(kind.kind).second);
        EXPECT_FALSE(kind.runText().empty());
        ASSERT_NE(kind.documentLocation, nullptr);
        EXPECT_NE(kind.make(StoreSettings{}), nullptr);

        EXPECT_EQ(&StoreKindFor(kind.choice), &kind);
        EXPECT_EQ(&StoreKindFor(kind.kind), &kind);
        EXPECT_EQ(StoreKindNamed(kind.keyword), &kind);
        EXPECT_EQ(StoreKeyword(kind.choice), kind.keyword);
        EXPECT_EQ(CheckStoreKeyword(kind.kind), kind.keyword);
    }
    // Every position of the store choice is a registered kind.
    for (const int position : {0, 1, 2}) {
        EXPECT_EQ(choices.count(StoreChoiceFromPosition(position)), 1u) << position;
    }
    EXPECT_EQ(StoreKindNamed("every"), nullptr);
    EXPECT_EQ(StoreKindNamed(""), nullptr);
}

// What differs between kinds is decided by the registration alone: no code outside it
// switches on the kind, so a new kind is its class and one registration line.
TEST(StoreKinds, NoSwitchOnTheKindOutsideTheRegistration) {
    const std::filesystem::path root = CERTREFRESH_SOURCE_DIR;
    for (const char* folder : {"app", "cli", "ui"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".h") continue;
            std::ifstream file(entry.path());
            std::stringstream text;
            text << file.rdbuf();
            for (const char* pattern : {"case StoreChoice::", "case CheckStoreKind::"}) {
                EXPECT_EQ(text.str().find(pattern), std::string::npos)
                    << entry.path() << " switches on the store kind (" << pattern << ")";
            }
        }
    }
}

}  // namespace
