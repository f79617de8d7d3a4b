/*
 * Checks the helpers that turn the program's UTF-8 strings, file filters and dialog measures into
 * their Qt forms, and the lookup of texts by number or key. The functions are called directly,
 * without opening a window, and several tests walk a table of inputs and expected results. The
 * current language is shared by the whole process, so each test that changes it puts it back to
 * English, either through LanguageGuard or by hand.
 */
#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>

#include "QtGTestPrinters.h"
#include "common/StringTable.h"
#include "ui/DialogTexts.h"
#include "ui/DialogUnits.h"
#include "ui/QtText.h"

namespace {

using VtrCommon::Language;

// Sets a language for the rest of the enclosing scope. The destructor goes back to English, not to
// the language that was set before, so an inner guard would not restore the language of an outer
// one.
class LanguageGuard {
  public:
    explicit LanguageGuard(Language language) { VtrCommon::SetLanguage(language); }
    ~LanguageGuard() { VtrCommon::SetLanguage(Language::English); }
};

TEST(QtText, FileFiltersOfTheStringTableBecomeQtFilters) {
    struct Case {
        unsigned number;
        Language language;
        const char* expected;
    };
    const Case cases[] = {
        {116, Language::English, "ZIP files (*.zip);;All files (*)"},
        {116, Language::Hungarian, "ZIP fájlok (*.zip);;Minden fájl (*)"},
        {320, Language::English,
         "PFX, P12 files (*.pfx *.p12);;PFX files (*.pfx);;P12 files (*.p12);;All files (*)"},
        {320, Language::Hungarian,
         "PFX, P12 fájlok (*.pfx *.p12);;PFX fájlok (*.pfx);;P12 fájlok (*.p12);;"
         "Minden fájl (*)"},
        {321, Language::English, "Text files (*.txt);;All files (*)"},
        {321, Language::Hungarian, "Szöveg fájlok (*.txt);;Minden fájl (*)"},
    };
    for (const Case& c : cases) {
        // The language is passed in with the number, so the current language is neither used nor
        // changed here.
        EXPECT_EQ(ToQtFileFilter(VtrCommon::LoadString(c.number, c.language)),
                  QString::fromUtf8(c.expected))
            << c.number;
    }
}

TEST(QtText, FilterWithoutPatternGroupsGetsThemAppended) {
    // The input is a list of name and pattern pairs separated by bars and closed by an empty
    // entry. Qt reads the patterns from the parentheses, so a name that lacks them gets its
    // pattern appended: "A" with "*.a" becomes "A (*.a)".
    EXPECT_EQ(ToQtFileFilter("A|*.a|B|*.b||"), QStringLiteral("A (*.a);;B (*.b)"));
    EXPECT_EQ(ToQtFileFilter(""), QString());
}

TEST(QtText, Utf8ConvertsBothWaysAndBadBytesShowAsReplacementCharacters) {
    EXPECT_EQ(ToQString("Új tanúsítvány"), QString::fromUtf8("Új tanúsítvány"));
    EXPECT_EQ(ToUtf8(QString::fromUtf8("Mégse")), "Mégse");
    // The byte FF never occurs in valid UTF-8 and turns into U+FFFD, which is EF BF BD in UTF-8.
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(ToQString(std::string("a\xFF"
                                    "b")),
              QString::fromUtf8("a\xEF\xBF\xBD"
                                "b"));
}

// Names from certificates, tokens and servers cannot break a label apart or turn it around.
TEST(QtText, ControlCharactersAndBidiOverridesShowAsReplacementCharacters) {
    // Replacement goes by character, not by byte: CR and LF give two marks, while C2 9B is the
    // single control character U+009B and gives one. E2 80 AE is U+202E, the right-to-left
    // override.
    const struct {
        std::string text;
        const char* shown;
    } cases[] = {
        {"Mallory\x1b]0;owned\x07", "Mallory\xEF\xBF\xBD]0;owned\xEF\xBF\xBD"},
        {"a\r\nb",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {"x\xC2\x9B"
         "31m",
         "x\xEF\xBF\xBD"
         "31m"},
        {"abc\xE2\x80\xAE"
         "fed",
         "abc\xEF\xBF\xBD"
         "fed"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToQString(c.text), QString::fromUtf8(c.shown)) << c.shown;
    // This variant keeps the line feed, which ToQString replaces, but still replaces the escape
    // character in front of it.
    EXPECT_EQ(ToQStringLines("one\x1b\ntwo"), QString::fromUtf8("one\xEF\xBF\xBD\ntwo"));
}

TEST(QtText, LoadsNumberedStringsInTheCurrentLanguage) {
    EXPECT_EQ(LoadQString(182), QStringLiteral("VELTRANO - Certificate renewal"));
    const LanguageGuard hungarian(Language::Hungarian);
    EXPECT_EQ(LoadQString(182), QString::fromUtf8("VELTRANO - Tanúsítvány megújítás"));
}

TEST(DialogTexts, EveryKeyHasBothLanguages) {
    const QStringList keys = DialogTextKeys();
    // The number is fixed on purpose of the check: adding or removing a key means changing it here
    // as well.
    EXPECT_EQ(keys.size(), 50);
    for (const QString& key : keys) {
        const std::string name = key.toStdString();
        VtrCommon::SetLanguage(Language::English);
        const QString english = DialogText(name);
        VtrCommon::SetLanguage(Language::Hungarian);
        const QString hungarian = DialogText(name);
        VtrCommon::SetLanguage(Language::English);
        EXPECT_FALSE(english.isEmpty()) << name;
        EXPECT_FALSE(hungarian.isEmpty()) << name;
    }
    // An unknown key gives an empty string, which is why the loop above can detect a missing
    // translation by isEmpty().
    EXPECT_EQ(DialogText("no.such.key"), QString());
}

TEST(DialogTexts, StoreNamesInBothLanguages) {
    // The names say what the stores are on this platform, not which product they came from.
    EXPECT_EQ(DialogText("choice.store.card"), QStringLiteral("Smart card or token (PKCS#11)"));
    EXPECT_EQ(DialogText("password.caption"), QStringLiteral("Verifying password"));
    const LanguageGuard hungarian(Language::Hungarian);
    EXPECT_EQ(DialogText("choice.store.personal"),
              QString::fromUtf8("Személyes tanúsítványtároló (böngésző, levelező)"));
    EXPECT_EQ(DialogText("choice.store.card"),
              QString::fromUtf8("Intelligens kártya vagy token (PKCS#11)"));
    // The ampersand belongs to the text: Qt turns it into the keyboard shortcut for the letter
    // that follows.
    EXPECT_EQ(DialogText("button.cancel"), QString::fromUtf8("&Mégse"));
}

TEST(DialogUnits, ConvertFromTheFontsAverageLetterWidthAndHeight) {
    const QFont font;
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const DialogUnits units(font);
    // Half the average width of two letters, rounded to the nearest pixel. For example, 52 letters
    // that take 390 pixels give 390 / 26 = 15, and (15 + 1) / 2 = 8 for an average of 7.5.
    EXPECT_EQ(units.baseX(), (letters / 26 + 1) / 2);
    EXPECT_EQ(units.baseY(), metrics.height());
    // Four horizontal units make one base width, and eight vertical units make one base height.
    EXPECT_EQ(units.X(4), units.baseX());
    EXPECT_EQ(units.Y(8), units.baseY());
    EXPECT_EQ(units.X(0), 0);
    EXPECT_EQ(units.Size(50, 14), QSize(units.X(50), units.Y(14)));
    // Adding 2 before dividing by 4 rounds to the nearest pixel: with a base width of 7, 50 units
    // are 350 / 4 = 87.5 and become 352 / 4 = 88.
    EXPECT_EQ(units.X(50), (50 * units.baseX() + 2) / 4);
}

}  // namespace
