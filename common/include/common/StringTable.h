#pragma once

#include <string>
#include <vector>

namespace VtrCommon {

enum class Language { English, Hungarian };

// The language of user-interface texts. Chosen once from the locale at start-up;
// tests and the command line can force either.
Language CurrentLanguage();
void SetLanguage(Language language);

// Hungarian when the locale's language is "hu" (LC_ALL, then LC_MESSAGES, then LANG,
// the first one set and non-empty decides), otherwise English.
Language LanguageFromEnvironment();

// The text of string `number` in the current language (UTF-8), empty when unknown.
std::string LoadString(unsigned number);
std::string LoadString(unsigned number, Language language);

// `text` in English when it is exactly one of the table's texts in either language (the
// first such number, ascending), otherwise `text` itself: for events, which are English,
// about a message that was shown in the user-interface language.
std::string EnglishText(const std::string& text);

// Every string number in the table, ascending.
std::vector<unsigned> StringNumbers();

}  // namespace VtrCommon
