#include "common/StringTable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "common/UtfConverter.h"

using namespace VtrCommon;

TEST(StringTable, EveryNumberIsPresentInBothLanguages) {
    std::set<unsigned> expected = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
                                   112, 113, 114, 115, 116, 182, 236, 237, 238, 263, 272};
    for (unsigned n = 292; n <= 323; ++n) {
        if (n != 303 && n != 306 && n != 307 && (n < 309 || n > 311)) expected.insert(n);
    }
    expected.insert(400);  // a store folder without a database
    // The personal-store discovery's messages and names.
    for (unsigned n = 440; n <= 442; ++n) expected.insert(n);
    for (unsigned n = 443; n <= 445; ++n) expected.insert(n);  // every store in one run
    // The front ends' own texts: prompts, change lines, start-up messages.
    for (unsigned n = 470; n <= 490; ++n) expected.insert(n);
    for (unsigned n = 500; n <= 523; ++n) expected.insert(n);  // the certificate check
    for (unsigned n = 560; n <= 564; ++n) expected.insert(n);  // the check's fleet texts
    for (unsigned n = 625; n <= 630; ++n) expected.insert(n);  // the repository's failures
    for (unsigned n = 640; n <= 683; ++n) expected.insert(n);  // the terminal's own texts
    for (unsigned n = 700; n <= 705; ++n) expected.insert(n);  // where and why a change failed
    expected.insert(710);                                      // where a renewed row went
    for (unsigned n = 730; n <= 766; ++n) expected.insert(n);  // failure reasons in words
    for (unsigned n = 810; n <= 813; ++n) expected.insert(n);  // the command line's own notices
    for (unsigned n = 830; n <= 839; ++n) expected.insert(n);  // refused renewals
    expected.insert(900);                                      // a token's session
    for (unsigned n = 930; n <= 931; ++n) expected.insert(n);  // a card's extra copy
    // Skipped stores and half-made changes; questions and their ends; the check's output
    // and reminder; the command line's own warnings.
    for (unsigned n = 940; n <= 964; ++n) {
        if (n != 942 && n != 943) expected.insert(n);
    }
    expected.insert(2701);                                     // a card module left out
    expected.insert(2702);                                     // an answer line too long
    expected.insert(2703);                                     // no token has the name given
    expected.insert(2704);  // a token whose information is unreadable
    for (unsigned n = 2740; n <= 2755; ++n) expected.insert(n);  // local state not used
    for (unsigned n = 1100; n <= 1105; ++n) expected.insert(n);  // certificate files (PEM, DER)
    const auto numbers = StringNumbers();
    EXPECT_EQ(std::set<unsigned>(numbers.begin(), numbers.end()), expected);
    for (unsigned n : expected) {
        const std::string en = LoadString(n, Language::English);
        const std::string hu = LoadString(n, Language::Hungarian);
        EXPECT_FALSE(en.empty()) << n;
        EXPECT_FALSE(hu.empty()) << n;
        EXPECT_TRUE(UtfConverter::IsValidUtf8(hu)) << n;
    }
}

TEST(StringTable, SampleTextsAreExact) {
    const struct {
        unsigned number;
        const char* en;
        const char* hu;
    } cases[] = {
        {102, "Nothing to do!", "Nincs teend\u0151!"},
        {111, "Please, remove the token, and insert it again!",
         "K\u00E9rem, t\u00E1vol\u00EDtsa el, majd helyezze be ism\u00E9t a tokent!"},
        {182, "VELTRANO - Certificate renewal",
         "VELTRANO - Tan\u00FAs\u00EDtv\u00E1ny meg\u00FAj\u00EDt\u00E1s"},
        {272, "Errorcode: 0x%X", "Hibak\u00F3d: 0x%X"},
        {312, "The server's response is bad.", "A kiszolg\u00E1l\u00F3 v\u00E1lasza hib\u00E1s."},
        {314, "Root certification authority certificate",
         "Gy\u00F6k\u00E9r hiteles\u00EDt\u00E9sszolg\u00E1ltat\u00F3i tan\u00FAs\u00EDtv\u00E1ny"},
        {320,
         "PFX, P12 files (*.pfx; *.p12)|*.pfx; *.p12|PFX files (*.pfx)|*.pfx|P12 files "
         "(*.p12)|*.p12|All files (*.*)|*.*||",
         "PFX, P12 f\u00E1jlok (*.pfx; *.p12)|*.pfx; *.p12|PFX f\u00E1jlok (*.pfx)|*.pfx|P12 "
         "f\u00E1jlok (*.p12)|*.p12|Minden f\u00E1jl (*.*)|*.*||"},
        {323, "Qualified sealing certificate",
         "Min\u0151s\u00EDtett b\u00E9lyegz\u0151 tan\u00FAs\u00EDtv\u00E1ny"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoadString(c.number, Language::English), c.en) << c.number;
        EXPECT_EQ(LoadString(c.number, Language::Hungarian), c.hu) << c.number;
    }
}

TEST(StringTable, UnknownNumbersAreEmpty) {
    for (unsigned n : {0u, 100u, 303u, 306u, 310u, 324u, 16000u}) {
        EXPECT_EQ(LoadString(n, Language::English), "") << n;
    }
}

TEST(StringTable, CurrentLanguageCanBeForced) {
    const Language saved = CurrentLanguage();
    SetLanguage(Language::Hungarian);
    EXPECT_EQ(LoadString(115), "Hib\u00E1s PIN!");
    SetLanguage(Language::English);
    EXPECT_EQ(LoadString(115), "Wrong PIN!");
    SetLanguage(saved);
}

TEST(StringTable, LanguageFromLocaleVariables) {
    const struct {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        Language expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, Language::English},
        {nullptr, nullptr, "hu_HU.UTF-8", Language::Hungarian},
        {nullptr, nullptr, "hu", Language::Hungarian},
        {nullptr, nullptr, "en_US.UTF-8", Language::English},
        {nullptr, nullptr, "hux_XX", Language::English},
        {nullptr, "hu_HU.UTF-8", "en_US.UTF-8", Language::Hungarian},
        {"en_GB.UTF-8", "hu_HU.UTF-8", "hu_HU.UTF-8", Language::English},
        {"hu_HU@euro", nullptr, "en_US", Language::Hungarian},
        {"", "", "hu_HU.UTF-8", Language::Hungarian},
        {"C", nullptr, "hu_HU.UTF-8", Language::English},
    };
    for (const auto& c : cases) {
        const auto set = [](const char* name, const char* value) {
            value ? setenv(name, value, 1) : unsetenv(name);
        };
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
        EXPECT_EQ(LanguageFromEnvironment(), c.expected)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}
