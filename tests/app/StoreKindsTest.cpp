#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/CertificateCheck.h"
#include "app/CertificateStore.h"
#include "app/RenewalRecords.h"
#include "app/StoreKinds.h"

namespace {

// Every registered kind brings what the workflow, the records and the front ends ask of
// it, and each of them finds the kind by its value, its position and its keyword.
TEST(StoreKinds, EveryRegisteredKindHasItsWordsPlacesAndStore) {
    std::set<std::string> keywords;
    std::set<std::string> chooserTexts;
    std::set<StoreKindId> ids;
    int position = 0;
    for (const StoreKind& kind : StoreKinds()) {
        SCOPED_TRACE(kind.keyword);
        ASSERT_NE(kind.keyword, nullptr);
        EXPECT_FALSE(std::string(kind.keyword).empty());
        EXPECT_TRUE(keywords.insert(kind.keyword).second);
        ASSERT_NE(kind.chooserText, nullptr);
        EXPECT_TRUE(chooserTexts.insert(kind.chooserText).second);
        EXPECT_TRUE(ids.insert(kind.id).second);
        EXPECT_FALSE(kind.runText().empty());
        ASSERT_NE(kind.documentLocation, nullptr);
        ASSERT_NE(kind.filesWritten, nullptr);
        EXPECT_NE(kind.make(StoreSettings{}), nullptr);

        EXPECT_EQ(&StoreKindFor(kind.id), &kind);
        EXPECT_EQ(StoreKindAtPosition(position++), kind.id);
        EXPECT_EQ(StoreKindNamed(kind.keyword), &kind);
        EXPECT_EQ(StoreKeyword(kind.id), kind.keyword);
        EXPECT_EQ(CheckStoreKeyword(kind.id), kind.keyword);
        EXPECT_NE(StoreKindKeywords("|").find(kind.keyword), std::string::npos);
    }
    EXPECT_EQ(StoreKindNamed("every"), nullptr);
    EXPECT_EQ(StoreKindNamed(""), nullptr);
}

// A pattern that only a kind's own files may hold: a question about which kind a store is,
// asked outside the kind, instead of asking the kind's registration.
struct ForbiddenPattern {
    const char* pattern;
    const char* why;
    // Files (by name) where the pattern belongs: the kind's own.
    std::vector<std::string> allowedIn;
};

// Whether `text` holds `pattern` other than as a quoted document name ("newPfxPath").
bool HoldsOutsideQuotes(const std::string& text, const std::string& pattern) {
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
        const bool quoted =
            at > 0 && text[at - 1] == '"' && text.compare(at + pattern.size(), 1, "\"") == 0;
        if (!quoted) return true;
    }
    return false;
}

// What differs between kinds is answered by the kind itself: no code outside it asks which
// kind a store is, so a new kind is its class and one registration line.
TEST(StoreKinds, NoQuestionOfTheKindOutsideTheKinds) {
    const std::vector<std::string> pfxFiles = {"Pkcs12FileStore.cpp", "Pkcs12FileStore.h"};
    const ForbiddenPattern forbidden[] = {
        {"IsCard()", "asks whether the source is a card", {}},
        {"IsPfxFile()", "asks whether the source is a PFX file", {}},
        {"IsPersonalStore()", "asks whether the source is the personal store", {}},
        {"CheckStoreKind", "a second enumeration of kinds", {}},
        {"StoreChoice::", "a second enumeration of kinds", {}},
        {"case StoreKindId::", "switches on the kind", {}},
        {"newPfxPath", "a PFX-named member outside the PFX kind", pfxFiles},
        {"everyStore = true", "\"all personal stores\" as a flag of a reading", {}},
    };
    const std::filesystem::path root = CERTREFRESH_SOURCE_DIR;
    for (const char* folder : {"app", "cli", "ui"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".h") continue;
            std::ifstream file(entry.path());
            std::stringstream text;
            text << file.rdbuf();
            const std::string name = entry.path().filename().string();
            for (const ForbiddenPattern& rule : forbidden) {
                bool allowed = false;
                for (const std::string& own : rule.allowedIn) allowed = allowed || own == name;
                if (allowed) continue;
                EXPECT_FALSE(HoldsOutsideQuotes(text.str(), rule.pattern))
                    << entry.path() << " " << rule.why << " (" << rule.pattern << ")";
            }
        }
    }
}

}  // namespace
