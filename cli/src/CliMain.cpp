#include "cli/CliMain.h"

#include <fcntl.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <cstdlib>
#include <iostream>

#include "app/RenewalWorkflow.h"
#include "app/StructuredOutput.h"
#include "cli/CheckCommand.h"
#include "cli/CliOptions.h"
#include "cli/CliUserInterface.h"
#include "cli/DocumentOutput.h"
#include "cli/ExitStatus.h"
#include "cli/ReportPathCheck.h"
#include "common/DisplayText.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "common/UtfConverter.h"
#include "platform/EventLog.h"
#include "platform/MessageBox.h"
#include "stores/NssPersonalStore.h"
#include "stores/OpenSslProviders.h"

namespace {

constexpr const char* kProgramName = "certrefresh-cli";

constexpr unsigned kStringTryHelp = 640;
constexpr unsigned kStringNoLegacy = 963;

int UsageError(std::ostream& err, const std::string& text) {
    err << kProgramName << ": " << text << "\n"
        << VtrCommon::FormatText(VtrCommon::LoadString(kStringTryHelp).c_str(), kProgramName)
        << "\n";
    return kExitUsage;
}

void SetLanguage(const std::string& language) {
    VtrCommon::SetLanguage(language == "hu" ? VtrCommon::Language::Hungarian
                                            : VtrCommon::Language::English);
}

// The handlers the library calls into live only while the front end does.
class FrontEndHandlers {
  public:
    explicit FrontEndHandlers(CliUserInterface& ui) {
        SetMessageBoxHandler(
            [&ui](const std::string& text, MessageIcon icon) { ui.ShowMessage(text, icon); });
    }
    ~FrontEndHandlers() { SetMessageBoxHandler(nullptr); }
    FrontEndHandlers(const FrontEndHandlers&) = delete;
    FrontEndHandlers& operator=(const FrontEndHandlers&) = delete;
};

WorkflowServices ServicesFor(const CliOptions& options) {
    WorkflowServices services = DefaultWorkflowServices();
    if (options.modulePath) {
        // A module chosen on the command line is used alone.
        services.pkcs11ModulePath = [path = *options.modulePath] { return path; };
        services.pkcs11FallbackModulePath = nullptr;
    }
    return services;
}

constexpr unsigned kStringNoPersonalStore = 440;

// One line per store: name, folder, and "in use" while a running program holds it.
int ListStores(std::ostream& out, std::ostream& err) {
    const std::vector<PersonalStoreEntry> stores = FindUserPersonalStores();
    if (stores.empty()) {
        err << VtrCommon::LoadString(kStringNoPersonalStore) << "\n";
        return kExitStopped;
    }
    for (const PersonalStoreEntry& store : stores) {
        out << VtrCommon::EscapeControlCharacters(store.name) << '\t'
            << VtrCommon::EscapeControlCharacters(store.location);
        if (store.inUse && store.inUse()) out << "\tin use";
        out << '\n';
    }
    return kExitDone;
}

int ExitStatusOf(const WorkflowResult& result, const CliUserInterface& ui,
                 const CliOptions& options) {
    if (ui.UsageError()) return kExitUsage;
    if (ui.Interrupted()) return kExitInterrupted;
    // A store that could not be read was not renewed, whatever became of the others (also
    // in a dry run, and when they had nothing to renew).
    if (!result.storesNotRead.empty()) return kExitOperationFailed;
    if (ui.NothingToRenew()) return kExitNothingToRenew;
    if (!result.reachedRenewStep) return kExitStopped;
    if (options.dryRun) return kExitDone;
    if (!result.confirmed) return kExitStopped;
    if (result.operationFailed || ui.ReportFailed()) return kExitOperationFailed;
    return kExitDone;
}

}  // namespace

int RunCli(const std::vector<std::string>& arguments, Terminal& terminal, std::ostream& out,
           std::ostream& err) {
    // The language first: the help and the usage errors are given in it too.
    if (const std::optional<std::string> language = LanguageArgument(arguments);
        language && (*language == "en" || *language == "hu")) {
        SetLanguage(*language);
    }
    const ParsedCliOptions parsed = ParseCliOptions(arguments);
    if (!parsed.error.empty()) return UsageError(err, parsed.error);
    const CliOptions& options = parsed.options;
    if (options.help) {
        out << CliUsage();
        return kExitDone;
    }
    if (options.version) {
        out << kProgramName << " " << CERTREFRESH_VERSION << "\n";
        return kExitDone;
    }
    if (options.nssDatabase) setenv("CERTREFRESH_NSSDB", options.nssDatabase->c_str(), 1);
    if (options.listStores) return ListStores(out, err);
    if (const std::string conflict = ReportPathConflict(options); !conflict.empty()) {
        return UsageError(err, conflict);
    }

    CliUserInterface ui(options, terminal, out, err);
    std::string fileError;
    if (!ui.LoadSecretFiles(fileError)) return UsageError(err, fileError);

    // The event source first and the cryptographic providers second; released the other way
    // round when the run is over.
    EventSourceGuard eventSource(GetExecutableBaseName());
    OpenSslProviders providers;
    if (!providers.Loaded()) ui.PrintMessage("warning", VtrCommon::LoadString(kStringNoLegacy));
    FrontEndHandlers handlers(ui);
    if (options.check) return RunCheckCommand(options, out, err);

    const WorkflowServices services = ServicesFor(options);
    const WorkflowResult result =
        options.everyStore
            ? RunPlannedRenewal(PlanEveryStore(FindRunPersonalStores(services), options.pfxFiles,
                                               options.allStores, NamedStoreFiles(options)),
                                options.zipFile.has_value(), ui, services)
            : RunRenewalWorkflow(options.store, options.zipFile.has_value(), ui, services);
    const int status = ExitStatusOf(result, ui, options);
    if (options.format == OutputFormat::Json) {
        RenewalDocument document = ui.Document(status);
        for (const UnreadStore& store : result.storesNotRead) {
            // Machine readers get the reason in English and its stable code.
            FailureReason english = store.reason;
            english.detail = VtrCommon::EnglishText(english.detail);
            document.notRead.push_back({store.store,
                                        FailureReasonText(english, VtrCommon::Language::English),
                                        FailureReasonCode(store.reason.kind)});
        }
        // A run that stopped before its proposals says why, as the check does.
        if (!result.reachedRenewStep) document.error = ui.LastError();
        out << WriteRenewalJson(document);
    }
    out.flush();
    return status;
}

namespace {
int g_documents = -1;
}  // namespace

int DocumentDescriptor() {
    return g_documents;
}

void SetDocumentDescriptor(int fd) {
    g_documents = fd;
}

int RunCli(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    ProcessTerminal terminal;
    // Card modules run inside this process and may write to standard output: the run's
    // documents (the table, the JSON and Prometheus text) must not carry their words. The
    // program writes them through a descriptor kept aside; standard output itself points at
    // standard error for the rest of the run.
    std::cout.flush();
    const int documents = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (documents < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (documents >= 0) ::close(documents);
        return RunCli(arguments, terminal, std::cout, std::cerr);
    }
    SetDocumentDescriptor(documents);
    __gnu_cxx::stdio_filebuf<char> buffer(documents, std::ios::out);
    std::ostream out(&buffer);
    const int status = RunCli(arguments, terminal, out, std::cerr);
    out.flush();
    return status;
}
