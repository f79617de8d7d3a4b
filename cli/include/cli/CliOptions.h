#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/CertificateCheck.h"
#include "app/StoreKinds.h"

// How the run is told on standard output: as text for people, or as one JSON document; a
// check can also be written in the Prometheus text format.
enum class OutputFormat { Text, Json, Prometheus };

// What the command line asks for.
struct CliOptions {
    StoreKindId store = StoreKindId::NssDatabase;
    std::optional<std::string> pfxFile;
    std::optional<std::string> zipFile;  // archive mode with this file
    std::optional<std::string> nssDatabase;
    std::optional<std::string> modulePath;
    std::optional<size_t> slot;  // 1-based position in the slot list
    // The token by its label or as a PKCS#11 URI ("pkcs11:token=...;serial=...").
    std::optional<std::string> token;
    std::optional<std::string> passwordFile;
    std::optional<std::string> pinFile;
    bool dryRun = false;
    bool yes = false;
    std::set<std::string> only;  // normalised fingerprints (lower-case hex)
    std::optional<std::string> reportFile;
    std::optional<std::string> language;  // "en" or "hu"
    OutputFormat format = OutputFormat::Text;
    bool listStores = false;  // print the personal certificate stores found and exit
    bool help = false;
    bool version = false;
    // The check (--check): read-only, every store, no secrets asked.
    bool check = false;
    bool notify = false;                    // a desktop notification when something needs attention
    bool allStores = false;                 // the card's tokens too (--all)
    std::optional<int> warnDays;            // days of warning before expiry; 30 when not given
    std::optional<std::string> outputFile;  // written atomically instead of standard output
    std::vector<std::string> pfxFiles;      // every --pfx, in order (several only with --check
                                            // or --every-store)
    std::vector<std::string> pemFiles;      // every --pem, in order (as --pfx)
    // --every-store: every personal store found, each --pfx and with --all the card, in one
    // run.
    bool everyStore = false;
};

// The store files named by options of their own kind (each --pem), for a run over several
// stores or the check.
std::vector<NamedStoreFile> NamedStoreFiles(const CliOptions& options);

struct ParsedCliOptions {
    CliOptions options;
    std::string error;  // empty when the command line is usable
};

// Reads the arguments after the program name. Options take their value as the next
// argument or after "=".
ParsedCliOptions ParseCliOptions(const std::vector<std::string>& arguments);

// A fingerprint as given on the command line ("AB:CD:..." or "abcd...") in the program's
// form (40 lower-case hex digits); nothing when it is not one.
std::optional<std::string> NormaliseFingerprint(const std::string& text);

// The text of --help in the current language.
std::string CliUsage();
std::string HungarianCliUsage();

// The language the arguments ask for with --lang (the last one given), checked before the
// rest is read so that the usage errors are in it too; nothing when none is given.
std::optional<std::string> LanguageArgument(const std::vector<std::string>& arguments);
