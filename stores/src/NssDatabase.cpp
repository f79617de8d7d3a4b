#include "NssDatabase.h"

#include "stores/StoreErrors.h"

#include <pwd.h>
#include <secerr.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/Settings.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "platform/MessageBox.h"
#include "stores/NssPersonalStore.h"

namespace {

std::mutex g_promptMutex;
StorePasswordPrompt& Prompt() {
    static StorePasswordPrompt prompt;
    return prompt;
}

constexpr unsigned kStringIncorrectPassword = 238;

// The passwords kept by a StorePasswordMemory, by database folder (guarded by g_promptMutex).
struct KeptPasswords {
    bool active = false;
    std::map<std::string, SecretString> byDatabase;
    std::string storeName;  // the chosen store's name for the password question
    void Clear() {
        byDatabase.clear();
        storeName.clear();
    }
};
KeptPasswords& Kept() {
    static KeptPasswords kept;
    return kept;
}

// NSS keeps the software token of the first database opened as its internal key slot,
// so only one database at a time can be told apart reliably.
std::atomic<bool> g_databaseOpen{false};

// What the password callback needs for one login.
struct LoginRequest {
    StorePasswordPrompt prompt;
    std::optional<SecretString> kept;  // a password that opened this database before
    bool keptOffered = false;
    bool asked = false;
    bool cancelled = false;
    std::string storeName;  // the name the question shows; empty: the token's label
    SecretString answer;    // what the person typed, kept when it opens the database
};

// The kept password is offered first; the person is asked when there is none or NSS
// refused it. NSS asks again after a wrong typed answer (retry set); that question gets no
// password, so a wrong answer ends the login instead of looping.
char* PasswordCallback(PK11SlotInfo* slot, PRBool retry, void* arg) {
    auto* request = static_cast<LoginRequest*>(arg);
    if (request == nullptr) return nullptr;
    if (!retry && request->kept && !request->keptOffered) {
        request->keptOffered = true;
        return PORT_Strdup(request->kept->c_str());
    }
    if (!request->prompt || request->cancelled) return nullptr;
    // NSS calls again with `retry` after refusing the typed answer: the person is told and
    // asked again, as for a PFX file.
    if (retry && request->asked) {
        ShowMessageBox(VtrCommon::LoadString(kStringIncorrectPassword), MessageIcon::Error);
    }
    const bool askedBefore = request->asked;
    request->asked = true;
    std::optional<SecretString> answer = request->prompt(
        request->storeName.empty() ? std::string(PK11_GetTokenName(slot)) : request->storeName);
    if (!answer) {
        request->cancelled = true;
        return nullptr;
    }
    // The same refused answer again (a password file gives no other) ends the login.
    if (askedBefore && *answer == request->answer) return nullptr;
    char* copy = PORT_Strdup(answer->c_str());
    request->answer = std::move(*answer);
    return copy;
}

std::string WithSqlPrefix(const std::string& database) {
    return database.rfind("sql:", 0) == 0 ? database : "sql:" + database;
}

std::string HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return {};
}

}  // namespace

void SetStorePasswordPrompt(StorePasswordPrompt prompt) {
    std::lock_guard lock(g_promptMutex);
    Prompt() = std::move(prompt);
}

void NameStoreForPasswordPrompt(const std::string& name) {
    std::lock_guard lock(g_promptMutex);
    Kept().storeName = name;
}

StorePasswordMemory::StorePasswordMemory() {
    std::lock_guard lock(g_promptMutex);
    Kept().Clear();
    Kept().active = true;
}

StorePasswordMemory::~StorePasswordMemory() {
    std::lock_guard lock(g_promptMutex);
    Kept().Clear();
    Kept().active = false;
}

std::string DefaultNssDatabase() {
    if (const std::string configured = Settings::NssDatabase(); !configured.empty()) {
        return WithSqlPrefix(configured);
    }
    return "sql:" + HomeDirectory() + "/.pki/nssdb";
}

namespace {

// The folder of an "sql:" database.
std::string FolderOf(const std::string& directory) {
    return directory.rfind("sql:", 0) == 0 ? directory.substr(4) : directory;
}

// The journal files SQLite leaves beside the database when a writer dies mid-transaction.
std::vector<std::string> LeftJournals(const std::string& folder) {
    std::vector<std::string> found;
    for (const char* name :
         {"cert9.db-journal", "key4.db-journal", "cert9.db-wal", "key4.db-wal"}) {
        struct stat info {};
        const std::string path = folder + "/" + name;
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            found.push_back(path);
        }
    }
    return found;
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A read-only connection cannot roll back what an interrupted writer left: SQLite refuses
// the database until a read-write connection has done so. One read-write open of the
// existing database does that and nothing else (both files must be there, so nothing is
// created, and NSS writes nothing on opening). True when it was done.
bool RollBackInterruptedChange(const std::string& directory) {
    const std::string folder = FolderOf(directory);
    const std::vector<std::string> journals = LeftJournals(folder);
    if (journals.empty() || !IsRegularFile(folder + "/cert9.db") ||
        !IsRegularFile(folder + "/key4.db")) {
        return false;
    }
    NSSInitContext* context =
        NSS_InitContext(directory.c_str(), "", "", "secmod.db", nullptr, NSS_INIT_NOROOTINIT);
    if (context == nullptr) return false;
    NSS_ShutdownContext(context);
    std::string names;
    for (const std::string& journal : journals) names += (names.empty() ? "" : ", ") + journal;
    ReportEvent(EVENTLOG_INFORMATION_TYPE,
                "NSS database " + folder +
                    ": an interrupted change was rolled back before reading it (left by a "
                    "program that stopped while writing: " +
                    names + ")");
    return true;
}

}  // namespace

std::unique_ptr<NssDatabase> NssDatabase::Initialise(const std::string& database, bool readOnly,
                                                     long& error) {
    RegisterNssErrorTexts();
    bool expected = false;
    if (!g_databaseOpen.compare_exchange_strong(expected, true)) {
        error = SEC_ERROR_BUSY;
        NoteStoreOpenCall("NSS_InitContext");
        return nullptr;
    }
    const std::string directory = WithSqlPrefix(database);
    // Only NSS's own software token: the modules a browser profile lists in its pkcs11.txt
    // (smart-card drivers, anything a program registered) are other people's code that may
    // crash or hang, and the card is reached through its own module choice.
    const PRUint32 flags =
        NSS_INIT_NOROOTINIT | NSS_INIT_NOMODDB | (readOnly ? NSS_INIT_READONLY : 0);
    NSSInitContext* context =
        NSS_InitContext(directory.c_str(), "", "", "secmod.db", nullptr, flags);
    if (context == nullptr && readOnly && RollBackInterruptedChange(directory)) {
        context = NSS_InitContext(directory.c_str(), "", "", "secmod.db", nullptr, flags);
    }
    if (context == nullptr) {
        error = NssLastError(SEC_ERROR_BAD_DATABASE);
        NoteStoreOpenCall("NSS_InitContext");
        g_databaseOpen = false;
        return nullptr;
    }
    std::unique_ptr<NssDatabase> opened(
        new NssDatabase(context, NssSlotPtr(PK11_GetInternalKeySlot())));
    if (!opened->slot_) {
        error = NssLastError(SEC_ERROR_NO_TOKEN);
        NoteStoreOpenCall("PK11_GetInternalKeySlot");
        return nullptr;
    }
    error = 0;
    return opened;
}

std::unique_ptr<NssDatabase> NssDatabase::Open(const std::string& database, bool readOnly,
                                               long& error) {
    std::unique_ptr<NssDatabase> opened = Initialise(database, readOnly, error);
    if (!opened) return nullptr;
    const std::string directory = WithSqlPrefix(database);
    PK11_SetPasswordFunc(PasswordCallback);
    // Keys of a protected database are invisible until login; logging in once here
    // keeps NSS from asking again for every certificate.
    if (PK11_NeedLogin(opened->slot()) && !PK11_IsLoggedIn(opened->slot(), nullptr)) {
        LoginRequest request;
        {
            std::lock_guard lock(g_promptMutex);
            request.prompt = Prompt();
            request.storeName = Kept().storeName;
            const auto kept = Kept().byDatabase.find(directory);
            if (kept != Kept().byDatabase.end()) request.kept = kept->second.Copy();
        }
        if (PK11_Authenticate(opened->slot(), PR_TRUE, &request) != SECSuccess) {
            if (request.cancelled) {
                error = SEC_ERROR_USER_CANCELLED;
            } else if (request.asked) {
                error = NssLastError(SEC_ERROR_BAD_PASSWORD);
            } else {
                error = SEC_ERROR_TOKEN_NOT_LOGGED_IN;  // no prompt installed
            }
            NoteStoreOpenCall("PK11_Authenticate");
            return nullptr;
        }
        if (request.asked) {
            std::lock_guard lock(g_promptMutex);
            if (Kept().active) {
                Kept().byDatabase[directory] = request.answer.Copy();
            }
        }
    }
    error = 0;
    return opened;
}

std::unique_ptr<NssDatabase> NssDatabase::OpenForLooking(const std::string& database, long& error) {
    return Initialise(database, true, error);
}

NssDatabase::~NssDatabase() {
    long ignored = 0;
    Close(ignored);
}

bool NssDatabase::Close(long& error) {
    if (context_ == nullptr) return true;
    slot_.reset();
    const bool closed = NSS_ShutdownContext(context_) == SECSuccess;
    error = closed ? 0 : NssLastError(SEC_ERROR_BUSY);
    context_ = nullptr;
    // NSS keeps a database it could not shut down; opening another one would mix them up.
    if (closed) g_databaseOpen = false;
    return closed;
}
