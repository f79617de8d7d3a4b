/*
 * Looks up numbered texts in English or Hungarian. The tab-separated source is parsed once, on
 * first use, into a map ordered by number, which later lookups share and never change. The
 * language setting is a separate atomic that starts from the locale variables; the one-argument
 * LoadString reads it and passes it to the two-argument form.
 */
#include "common/StringTable.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

namespace VtrCommon {
namespace detail {
extern const std::string_view kStringTableTsv;
}

namespace {

using Table = std::map<unsigned, std::pair<std::string, std::string>>;

// Lines are "number<TAB>English<TAB>Hungarian"; '#' starts a comment line.
Table ParseTable(std::string_view tsv) {
    Table table;
    while (!tsv.empty()) {
        const size_t end = tsv.find('\n');
        std::string_view line = tsv.substr(0, end);
        // The last line may lack a newline: npos + 1 would wrap to 0 and the same text would be
        // parsed forever.
        tsv = end == std::string_view::npos ? std::string_view() : tsv.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const size_t tab1 = line.find('\t');
        // A missing first tab carries npos over, so the one check below covers both tabs.
        const size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos) continue;
        // The copy supplies the terminating zero strtoul needs. If a number occurs twice, the
        // later line wins.
        const unsigned number = static_cast<unsigned>(std::strtoul(std::string(line.substr(0, tab1)).c_str(), nullptr, 10));
        table[number] = {std::string(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                         std::string(line.substr(tab2 + 1))};
    }
    return table;
}

const Table& GetTable() {
    static const Table table = ParseTable(detail::kStringTableTsv);
    return table;
}

std::atomic<Language> g_language{LanguageFromEnvironment()};

}  // namespace

Language CurrentLanguage() { return g_language.load(); }

void SetLanguage(Language language) { g_language.store(language); }

Language LanguageFromEnvironment() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        const std::string_view locale(value);
        // "hu_HU.UTF-8" is cut to "hu". The first non-empty variable decides alone: LC_ALL=C gives
        // English even when LANG is Hungarian.
        const std::string_view lang = locale.substr(0, locale.find_first_of("_.@"));
        return lang == "hu" ? Language::Hungarian : Language::English;
    }
    return Language::English;
}

std::string LoadString(unsigned number) { return LoadString(number, CurrentLanguage()); }

std::string LoadString(unsigned number, Language language) {
    const Table& table = GetTable();
    const auto it = table.find(number);
    if (it == table.end()) return {};
    return language == Language::Hungarian ? it->second.second : it->second.first;
}

std::string EnglishText(const std::string& text) {
    if (text.empty()) return text;
    for (const auto& entry : GetTable()) {
        // Entries come in number order, so a text found under several numbers takes the English of
        // the lowest.
        if (entry.second.first == text || entry.second.second == text) return entry.second.first;
    }
    return text;
}

std::vector<unsigned> StringNumbers() {
    std::vector<unsigned> numbers;
    for (const auto& entry : GetTable()) numbers.push_back(entry.first);
    return numbers;
}

}  // namespace VtrCommon
