#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/SecretString.h"
#include "stores/PersonalStore.h"

// The personal store on Linux: the user's NSS shared database, the store that
// Chromium-family browsers and many desktop programs use. Only the database's own
// software token is enumerated, searched and written; tokens of other modules listed in
// the database belong to the card branch.
//
// One NSS store can be open in a process at a time (NSS keeps the software token of the
// first database as its internal key slot); a second open fails with SEC_ERROR_BUSY.

// The database: CERTREFRESH_NSSDB when set (a directory, with or without the "sql:"
// prefix), otherwise sql:$HOME/.pki/nssdb. Always given with its "sql:" prefix.
std::string DefaultNssDatabase();

// The folder of the default database (DefaultNssDatabase without "sql:").
std::string DefaultNssFolder();

// How a database is opened: read-only for collecting, read-write only for changing it, and
// for a look read-only without logging in (no password is asked; a protected database's
// certificates with a key are still told by the key's public half or NSS's mark of the
// user's own certificates).
enum class NssAccess { ReadOnly, ReadWrite, Look };

// Opens the database at `database` (with or without "sql:") or the default one. A
// password-protected database is logged into once, asking the password prompt. A folder
// that does not hold a database (cert9.db and key4.db), or does not exist, is refused
// with ENOENT before NSS sees it, so nothing is ever created or converted there.
PersonalStorePtr OpenNssPersonalStore(long& error, NssAccess access = NssAccess::ReadWrite);
PersonalStorePtr OpenNssPersonalStore(const std::string& database, long& error,
                                      NssAccess access = NssAccess::ReadWrite);

// Asks the user for the password of a store (the name is the store's as the person chose
// it, see NameStoreForPasswordPrompt, or else the token's label); nullopt when the user
// cancels. The user interface installs it; without one a protected database cannot be
// opened. A wrong answer is told ("Incorrect password!") and asked again, as for a PFX
// file, until the person cancels or gives the same refused answer again (as a password
// file does): then the open fails with SEC_ERROR_BAD_PASSWORD.
using StorePasswordPrompt =
    std::function<std::optional<SecretString>(const std::string& tokenName)>;
void SetStorePasswordPrompt(StorePasswordPrompt prompt);

// The name the password question shows ("Firefox — default-release"); empty: the token's
// label. Forgotten with the run's StorePasswordMemory.
void NameStoreForPasswordPrompt(const std::string& name);

// While an object lives, the password that logged into a database is kept and answers the
// next login to the same database, so that one run (collecting, applying, tidying) asks
// once. A kept password that no longer opens the database is asked for again. The kept
// passwords are wiped when the object goes. One object at a time.
class StorePasswordMemory {
  public:
    StorePasswordMemory();
    ~StorePasswordMemory();
    StorePasswordMemory(const StorePasswordMemory&) = delete;
    StorePasswordMemory& operator=(const StorePasswordMemory&) = delete;
};

// Makes GetSystemErrorText describe NSS's error numbers. Done by the first open; callable
// earlier by a front end.
void RegisterNssErrorTexts();
