/*
 * Turns the command line into a CliOptions value and supplies the usage text. Parsing runs in
 * three stages: a loop over the arguments that fills tables of handlers and flags, a conversion of
 * the values kept as raw text, and checks of options that exclude or need one another. The first
 * problem found ends the parse and leaves its message in the result's error, so an empty error
 * means the options can be used. LanguageArgument is a separate, tolerant scan that can run before
 * the parse, so that parse errors already appear in the requested language.
 */
#include "cli/CliOptions.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <map>

#include "app/StoreKinds.h"
#include "app/TokenName.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StringTable.h"

namespace {

using VtrCommon::LoadString;

// A usage text of the string table with its values filled in.
template <typename... Values>
std::string Say(unsigned number, Values... values) {
    // The string from LoadString is a temporary that lives until the end of this full expression,
    // so its c_str() stays valid throughout the formatting. Splitting the line and keeping only
    // the pointer would leave it dangling.
    return VtrCommon::FormatText(LoadString(number).c_str(), values...);
}

// --store takes the keyword of a registered store kind.
bool ParseStore(const std::string& value, StoreKindId& store) {
    // An unknown keyword leaves store untouched; the caller then reports the error with the list
    // of registered keywords.
    const StoreKind* kind = StoreKindNamed(value);
    if (kind == nullptr) return false;
    store = kind->id;
    return true;
}

// Accepts plain decimal digits only. The whole text must be consumed, so "12x" fails because stop
// is short of end; "", "-1", "+1" and " 1" fail at the first character, and a number too large for
// size_t comes back as a range error. Zero is refused too, while "007" gives 7.
std::optional<size_t> ParsePositive(const std::string& value) {
    size_t number = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    if (error != std::errc() || stop != end || number == 0) return std::nullopt;
    return number;
}

// Sets a single-valued option once.
bool SetOnce(std::optional<std::string>& slot, const std::string& name, const std::string& value,
             std::string& error) {
    // The repeat test comes before the empty test, so "--zip a --zip=" is reported as a repeated
    // option. The slot keeps its first value in both failures.
    if (slot) {
        error = Say(645, name.c_str());
        return false;
    }
    // An empty value can arrive as "--zip=" or as an empty argument of its own. Refusing it means
    // that a filled slot always holds some text.
    if (value.empty()) {
        error = Say(646, name.c_str());
        return false;
    }
    slot = value;
    return true;
}

// Checks that go across options of the check.
std::string CheckCheckCombination(const CliOptions& options) {
    // Without --check, the options that belong to the check are refused here, and an empty string
    // lets CheckCombination go on to its own rules.
    if (!options.check) {
        if (options.notify) return Say(647, "--notify");
        if (options.allStores) return Say(647, "--all");
        if (options.format == OutputFormat::Prometheus) return Say(647, "--format prometheus");
        if (options.outputFile) return Say(647, "--output");
        if (options.warnDays) return Say(647, "--warn-days");
        // The --pfx and --pem handlers collect every file, because --check may still follow later
        // on the line. Only here is it known that the run renews a single store, so a second file
        // gets the same message as any repeated option.
        if (options.pfxFiles.size() > 1) return Say(645, "--pfx");
        if (options.pemFiles.size() > 1) return Say(645, "--pem");
        return {};
    }
    // The check changes nothing, so options that choose, confirm or report a renewal have no
    // meaning with it.
    if (options.dryRun || options.yes || !options.only.empty() || options.reportFile) {
        return LoadString(648);
    }
    // The check asks for no secret and takes no reader position; a token is narrowed down with
    // --token instead.
    if (options.pinFile || options.slot) return LoadString(649);
    // Naming the file kind alone is not enough: "--check --store pfx" needs at least one --pfx.
    // Unlike a renewal, the check accepts several.
    if (options.store == StoreKindId::PfxFile && options.pfxFiles.empty()) {
        return LoadString(650);
    }
    if (options.store == StoreKindId::PemFile && options.pemFiles.empty()) {
        return LoadString(1103);
    }
    // The card's tokens take part in a check only with --store card or --all, so without either of
    // them a module or token name would have no effect.
    if (options.modulePath && options.store != StoreKindId::Token && !options.allStores) {
        return Say(680, "--module");
    }
    if (options.token && options.store != StoreKindId::Token && !options.allStores) {
        return Say(680, "--token");
    }
    return {};
}

// Checks that go across the options of a run over every store.
std::string CheckEveryStoreCombination(const CliOptions& options, bool storeGiven) {
    // storeGiven is passed separately because options.store holds a kind whether or not --store
    // was typed, so the field alone cannot show that the user named one.
    if (options.check) return LoadString(682);
    if (storeGiven) return LoadString(683);
    if (options.notify) return Say(647, "--notify");
    if (options.format == OutputFormat::Prometheus) return Say(647, "--format prometheus");
    if (options.outputFile) return Say(647, "--output");
    if (options.warnDays) return Say(647, "--warn-days");
    // Tokens join a run over every store only with --all; without it the four card options would
    // be silently ignored, so they are refused.
    if (!options.allStores) {
        if (options.modulePath) return Say(680, "--module");
        if (options.slot) return Say(680, "--slot");
        if (options.token) return Say(680, "--token");
        if (options.pinFile) return Say(680, "--pin-file");
    }
    // --token and --slot are two ways to pick the same thing, and together they could point at
    // different tokens.
    if (options.token && options.slot) return LoadString(678);
    if (options.dryRun && options.yes) return LoadString(652);
    return {};
}

// Checks that go across options.
std::string CheckCombination(const CliOptions& options) {
    // With --check the answer is returned even when it is empty, which keeps the renewal rules
    // below away from the check. Without --check only a real error returns here. For example,
    // "--check --pfx a --pfx b" ends here accepted, while "--pfx a --pfx b" ends here with the
    // repeat error.
    if (options.check || !CheckCheckCombination(options).empty()) {
        return CheckCheckCombination(options);
    }
    // A lone --pfx has already set the store to PfxFile in the parser, so this is reached only
    // when --store named another kind, as in "--store card --pfx a.p12".
    if (options.pfxFile && options.store != StoreKindId::PfxFile) {
        return Say(651, "--pfx", "--store pfx");
    }
    if (options.store == StoreKindId::PfxFile && !options.pfxFile) return LoadString(650);
    // This also catches "--pfx a --pem b" without --store: the PFX file decides the store, which
    // leaves the PEM file without a place in a renewal of one store.
    if (!options.pemFiles.empty() && options.store != StoreKindId::PemFile) {
        return Say(651, "--pem", "--store pem");
    }
    if (options.store == StoreKindId::PemFile && options.pemFiles.empty()) {
        return LoadString(1103);
    }
    // Each of these options selects or unlocks a card token, so with another kind of store the
    // message names the store that the option needs.
    if (options.store != StoreKindId::Token) {
        if (options.modulePath) return Say(651, "--module", "--store card");
        if (options.slot) return Say(651, "--slot", "--store card");
        if (options.token) return Say(651, "--token", "--store card");
        if (options.pinFile) return Say(651, "--pin-file", "--store card");
    }
    if (options.token && options.slot) return LoadString(678);
    // The two contradict each other: a dry run stops after showing the proposals, while --yes
    // carries them out without a question.
    if (options.dryRun && options.yes) return LoadString(652);
    if (options.reportFile && options.store == StoreKindId::Token) return LoadString(653);
    return {};
}

}  // namespace

// Only the PEM files are listed, in command-line order; for a run over every store the PFX files
// are handed to the planner as a separate argument.
std::vector<NamedStoreFile> NamedStoreFiles(const CliOptions& options) {
    std::vector<NamedStoreFile> files;
    for (const std::string& pem : options.pemFiles) files.push_back({StoreKindId::PemFile, pem});
    return files;
}

// Brings the usual ways of writing a SHA-1 fingerprint to one form, lower-case hex without colons,
// so that "AB:CD:..." and "abcd..." select the same row. Anything else, including a space, gives
// nullopt.
std::optional<std::string> NormaliseFingerprint(const std::string& text) {
    std::string hex;
    for (const char c : text) {
        if (c == ':') continue;
        // The cast matters: a char with its top bit set may be negative, and passing a negative
        // value other than EOF to isxdigit or tolower is undefined.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // SHA-1 is 20 bytes, hence 40 hex digits. The length is counted after the colons are dropped,
    // so the common 59-character form (40 digits and 19 colons) passes.
    if (hex.size() != 40) return std::nullopt;
    return hex;
}

// On failure the result still holds whatever was filled in before the problem, so callers must
// look at error before they use the options. The handlers and flag pointers below refer into this
// local result and must not outlive the call.
ParsedCliOptions ParseCliOptions(const std::vector<std::string>& arguments) {
    ParsedCliOptions parsed;
    CliOptions& options = parsed.options;
    std::string& error = parsed.error;
    std::optional<std::string> store;
    std::optional<std::string> slot;
    std::optional<std::string> language;
    std::optional<std::string> warnDays;
    std::optional<std::string> format;

    using Handler = std::function<bool(const std::string& name, const std::string& value)>;
    // Each handler returns true on success, or sets error and returns false. Store, slot,
    // language, warning days and format are only kept as text here and converted after the loop,
    // so "--slot x --help" still shows the help.
    const std::map<std::string, Handler> valued = {
        {"--store", [&](auto& n, auto& v) { return SetOnce(store, n, v, error); }},
        {"--pfx",
         [&](auto& n, auto& v) {
             if (v.empty()) {
                 error = Say(646, n.c_str());
                 return false;
             }
             // pfxFiles keeps every file for the check and for a run over every store; pfxFile
             // keeps the first, which is the one that a renewal of a single store looks at.
             options.pfxFiles.push_back(v);
             if (!options.pfxFile) options.pfxFile = v;
             return true;
         }},
        {"--pem",
         [&](auto& n, auto& v) {
             if (v.empty()) {
                 error = Say(646, n.c_str());
                 return false;
             }
             options.pemFiles.push_back(v);
             return true;
         }},
        {"--output", [&](auto& n, auto& v) { return SetOnce(options.outputFile, n, v, error); }},
        {"--warn-days", [&](auto& n, auto& v) { return SetOnce(warnDays, n, v, error); }},
        {"--zip", [&](auto& n, auto& v) { return SetOnce(options.zipFile, n, v, error); }},
        {"--nssdb", [&](auto& n, auto& v) { return SetOnce(options.nssDatabase, n, v, error); }},
        {"--module", [&](auto& n, auto& v) { return SetOnce(options.modulePath, n, v, error); }},
        {"--slot", [&](auto& n, auto& v) { return SetOnce(slot, n, v, error); }},
        {"--token", [&](auto& n, auto& v) { return SetOnce(options.token, n, v, error); }},
        {"--password-file",
         [&](auto& n, auto& v) { return SetOnce(options.passwordFile, n, v, error); }},
        {"--pin-file", [&](auto& n, auto& v) { return SetOnce(options.pinFile, n, v, error); }},
        {"--report", [&](auto& n, auto& v) { return SetOnce(options.reportFile, n, v, error); }},
        {"--lang", [&](auto& n, auto& v) { return SetOnce(language, n, v, error); }},
        {"--format", [&](auto& n, auto& v) { return SetOnce(format, n, v, error); }},
        {"--only",
         [&](auto&, auto& v) {
             // The fingerprint is converted at once, inside the loop, so a malformed one is an
             // error even when --help follows.
             const std::optional<std::string> fingerprint = NormaliseFingerprint(v);
             if (!fingerprint) {
                 error = Say(654, v.c_str());
                 return false;
             }
             options.only.insert(*fingerprint);
             return true;
         }},
    };
    // Flags take no value, and repeating one is harmless because it only stores true again.
    const std::map<std::string, bool*> flags = {
        {"--dry-run", &options.dryRun},         {"--yes", &options.yes},
        {"--list-stores", &options.listStores}, {"--help", &options.help},
        {"--version", &options.version},        {"--check", &options.check},
        {"--notify", &options.notify},          {"--all", &options.allStores},
        {"--every-store", &options.everyStore},
    };

    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const size_t equals = argument.find('=');
        // When there is no '=', equals is npos and substr returns the whole argument.
        const std::string name = argument.substr(0, equals);
        if (const auto flag = flags.find(name); flag != flags.end()) {
            // "--yes=1" and even "--yes=" are refused; otherwise "--yes=no" would read as yes.
            if (equals != std::string::npos) {
                error = Say(655, name.c_str());
                return parsed;
            }
            *flag->second = true;
            continue;
        }
        const auto option = valued.find(name);
        if (option == valued.end()) {
            // rfind with position 0 tests for a prefix. An unknown option is reported by its name
            // without the value, so "--foo=bar" gives "--foo", while a stray word is shown in
            // full.
            error =
                argument.rfind("--", 0) == 0 ? Say(656, name.c_str()) : Say(657, argument.c_str());
            return parsed;
        }
        std::string value;
        if (equals != std::string::npos) {
            // Only the first '=' separates, so "--token=pkcs11:token=Alice" keeps the value
            // "pkcs11:token=Alice".
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken whatever it looks like: "--zip --yes" names a file called
            // "--yes" and does not set the flag. The increment keeps the loop from reading the
            // value again as an option.
            value = arguments[++i];
        } else {
            error = Say(658, name.c_str());
            return parsed;
        }
        if (!option->second(name, value)) return parsed;
    }
    // These requests end the run before any renewal or check, so the remaining raw values are
    // neither converted nor checked against one another.
    if (options.help || options.version || options.listStores) return parsed;

    if (store && !ParseStore(*store, options.store)) {
        // The kinds the registry knows, so a new kind is named here too.
        error = Say(659, StoreKindKeywords(", ").c_str());
        return parsed;
    }
    // A PFX file alone is enough to name the store (a run over every store takes it too).
    if (!store && options.pfxFile && !options.everyStore) options.store = StoreKindId::PfxFile;
    // PEM files choose the store only when no PFX file did. A run over every store has no single
    // kind, so the field is left alone there.
    if (!store && !options.pfxFile && !options.pemFiles.empty() && !options.everyStore) {
        options.store = StoreKindId::PemFile;
    }
    // Slots are counted from 1, which is why ParsePositive's refusal of zero is wanted here.
    if (slot) {
        options.slot = ParsePositive(*slot);
        if (!options.slot) {
            error = LoadString(660);
            return parsed;
        }
    }
    if (options.token) {
        // The parsed token name is thrown away; this only finds a bad name early and gets the
        // reason for the message. options.token keeps the text as typed.
        std::string reason;
        if (!TokenName::Parse(*options.token, reason)) {
            error = Say(679, reason.c_str());
            return parsed;
        }
    }
    if (warnDays) {
        // Zero days is a legal warning period but ParsePositive refuses it, so exactly "0" is let
        // through by hand. The upper bound of 3650 is tested before the cast, so the value fits in
        // an int.
        const std::optional<size_t> days =
            *warnDays == "0" ? std::optional<size_t>(0) : ParsePositive(*warnDays);
        if (!days || *days > 3650) {
            error = LoadString(661);
            return parsed;
        }
        options.warnDays = static_cast<int>(*days);
    }
    // RunCli skips an unsupported language when it sets the texts up front; this is where such a
    // value becomes a usage error.
    if (language) {
        if (*language != "en" && *language != "hu") {
            error = LoadString(662);
            return parsed;
        }
        options.language = language;
    }
    if (format) {
        if (*format != "text" && *format != "json" && *format != "prometheus") {
            error = LoadString(663);
            return parsed;
        }
        // The value is one of three words by now, so the last branch stands for "text" alone.
        options.format = *format == "json"         ? OutputFormat::Json
                         : *format == "prometheus" ? OutputFormat::Prometheus
                                                   : OutputFormat::Text;
    }
    // Exactly one set of rules applies. The last step writes straight into error, where an empty
    // string means that the combination is accepted.
    error = options.everyStore ? CheckEveryStoreCombination(options, store.has_value())
                               : CheckCombination(options);
    return parsed;
}

// Reads --lang without judging anything: a trailing "--lang" without a value is skipped, and the
// last of several wins, whereas the full parse reports both as errors. The value is returned as
// typed, so the caller must compare it with the languages it knows.
std::optional<std::string> LanguageArgument(const std::vector<std::string>& arguments) {
    std::optional<std::string> language;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--lang" && i + 1 < arguments.size()) {
            language = arguments[++i];
        } else if (arguments[i].rfind("--lang=", 0) == 0) {
            // Seven is the length of "--lang="; what remains may be empty.
            language = arguments[i].substr(7);
        }
    }
    return language;
}

namespace {

// The usage's --store line names the keyword of every registered kind; its description keeps
// its column, on the next line when the keywords reach it.
std::string WithStoreKinds(std::string usage) {
    // Must match the usage text exactly, with two spaces on either side of the option. If it is
    // not found, the text is returned unchanged.
    const std::string placeholder = "  --store KINDS  ";
    const size_t at = usage.find(placeholder);
    if (at == std::string::npos) return usage;
    // The width of the option column in the usage text: "  --pfx FILE" is 12 characters and is
    // followed by 17 spaces.
    constexpr size_t kDescriptionColumn = 29;
    std::string option = "  --store " + StoreKindKeywords("|") + "  ";
    // "  --store " takes 10 characters and the closing gap 2, so keywords of up to 17 characters
    // in total fit on the line and are padded to 29. With 18 the option is 30 long, so its two
    // trailing spaces are cut and the description starts on a new line, indented by 29.
    if (option.size() <= kDescriptionColumn) {
        option.resize(kDescriptionColumn, ' ');
    } else {
        option = option.substr(0, option.size() - 2) + "\n" + std::string(kDescriptionColumn, ' ');
    }
    return usage.replace(at, placeholder.size(), option);
}

}  // namespace

// The result follows the language in force at the time of the call, so the language has to be set
// first. Both versions pass through WithStoreKinds and need its placeholder line.
std::string CliUsage() {
    if (VtrCommon::CurrentLanguage() == VtrCommon::Language::Hungarian) {
        return WithStoreKinds(HungarianCliUsage());
    }
    // The --store line below is the placeholder that WithStoreKinds replaces, which is why it
    // alone is out of column. Lining it up with its neighbours would stop the replacement, and the
    // word KINDS would be printed.
    std::string usage = R"(Usage: certrefresh-cli [OPTIONS]

Renews the certificates of a store from the certification authority's repository
(or from a ZIP file): shows the proposed changes, carries out the ticked ones and
reports the result.

Store:
  --store KINDS  where the certificates live (default: personal, the
                             NSS database of the user)
  --pfx FILE                 the PFX/P12 file (implies --store pfx)
  --pem FILE                 a PEM or DER certificate file, with or without its chain
                             (implies --store pem; repeatable with --check and
                             --every-store)
  --nssdb DIR                the NSS database (overrides CERTREFRESH_NSSDB);
                             without it the databases of ~/.pki/nssdb and of the
                             Firefox and Thunderbird profiles are found, and asked
                             for on the terminal when there are several
  --every-store              renew every store in one run: every personal store
                             found (the shared database and each Firefox and
                             Thunderbird profile), each --pfx FILE (repeatable)
                             and, with --all, every token of the card's modules;
                             one lookup, one list of proposals whose rows name
                             their store
  --list-stores              print the personal certificate stores found (name,
                             folder, "in use" when a running program holds it)
                             and exit
  --module PATH              the card's PKCS#11 module (overrides
                             CERTREFRESH_PKCS11_MODULE); without either, the
                             card vendor's module, then p11-kit's proxy (every
                             module registered on the system)
  --token NAME               the token: its label, or a PKCS#11 URI such as
                             "pkcs11:token=Alice;serial=0123" (token, manufacturer,
                             serial, model, slot-id); also for --check
  --slot N                   the card reader: position N (1, 2, ...) in the list of
                             readers with a token; without --token or --slot the
                             reader is asked for on the terminal
Renewed certificates:
  --zip FILE                 read them from this ZIP file instead of the repository
Secrets (never on the command line):
  --password-file FILE       the PFX password (or the NSS database's password):
                             the file's first line; further lines
                             "PFX<TAB>PASSWORD" give one PFX file's own
  --pin-file FILE            the card's PIN: the file's first line; further lines
                             "TOKEN<TAB>PIN" give one token's own (TOKEN: its
                             label or a PKCS#11 URI)
                             Without these the question is asked on the terminal
                             without echo; when standard input is not a terminal,
                             each answer is read from it as one line.
Choice:
  --dry-run                  show the proposals and stop; nothing is changed
  --yes                      carry out the ticked proposals without asking
                             (otherwise a y/N question)
  --only FINGERPRINT         tick only the rows whose old certificate (or, for a
                             card key without certificate, new certificate) has
                             this SHA-1 fingerprint; repeatable
Output:
  --report FILE              write the result report to FILE as the desktop
                             application saves it (UTF-8, CR LF line ends);
                             personal store and PFX file only
  --format text|json         text for people (default), or one JSON document on
                             standard output: the proposals after --dry-run, the
                             outcome after carrying them out (man certrefresh-cli)
  --lang en|hu               language of the texts (default: from the locale)
  --help                     show this help and exit
  --version                  show the version and exit

Check (changes nothing, asks for no secret):
  --check                    look at every store: the personal-store databases,
                             each --pfx file (repeatable; one that needs a password
                             is checked only with --password-file) and, with
                             --store card or --all, every token of the card's
                             module; print one row per certificate
  --all                      include the card's tokens (with --every-store: every
                             token, each logged in with its own PIN)
  --warn-days N              warn about certificates expiring within N days
                             without a renewal (default 30)
  --format text|json|prometheus
                             with --check: the table (default), one JSON
                             document, or the Prometheus text format
                             (node_exporter's textfile collector)
  --output FILE              write the result to FILE atomically instead of
                             standard output (- is standard output)
  --notify                   also show a desktop notification when a renewal
                             waits or a certificate expires soon

Exit status:
  0  renewed as chosen, or a dry run that showed proposals
  1  stopped early (a message, a cancelled question, the end of the input), or the
     proposals were declined
  2  wrong usage
  3  an operation failed: a renewal (the failure lines name which and why), or
     writing the report or the check's --output
  4  nothing to renew: no certificate has a renewal to propose
  5  a check found a renewal waiting
  6  a check found a certificate that expires within --warn-days and has no
     renewal yet (5 wins when both hold); a check with everything up to date
     ends with 0, one whose lookup failed with 1
  7  a check could not read a store that was found or named (5 and 6 win)
  130  interrupted with Ctrl-C at a question; the terminal is restored and the
     run's end is logged

Environment:
)";
    // The text above ends at the "Environment:" heading, and the entries come from the settings
    // table, so a setting added there shows up in the help with its meaning and default.
    for (const Settings::SettingInfo& setting : Settings::AllSettings()) {
        usage += "  " + std::string(setting.variable) + "\n      " + setting.meaning +
                 " (default: " + setting.defaultValue + ")\n";
    }
    return WithStoreKinds(usage);
}
