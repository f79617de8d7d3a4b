#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CardCertificateBackup.h"

class PKCS11Base;

// What must survive the process while a card certificate is replaced in the order delete,
// then write (tokens that refuse a second certificate under one ID): the old certificate
// exactly as it was read, and which token it belongs to. One file per certificate object
// under the user's state folder, written durably before the delete and removed once the
// new certificate is confirmed on the token.
struct CardJournalEntry {
    std::string tokenSerial;
    std::string tokenLabel;
    CardCertificateBackup backup;

    // The CKA_ID and CKA_LABEL bytes of the saved certificate; empty when absent.
    ByteString Attribute(CK_ATTRIBUTE_TYPE type) const;
};

// The folder of the journal: $XDG_STATE_HOME/certrefresh, by default
// ~/.local/state/certrefresh.
std::filesystem::path CardJournalFolder();

// Writes the entry with mode 0600 and makes it durable (file and folder synced). Returns
// its path, or nothing with the reason in `error`.
std::optional<std::filesystem::path> WriteCardJournal(const CardJournalEntry& entry,
                                                      std::string& error);

// Removes an entry durably; false (reason in `error`) when it stays.
bool RemoveCardJournal(const std::filesystem::path& path, std::string& error);

// Finishes or rolls back what earlier runs left in the journal for the token now open
// (logged in, read-write session): an entry whose ID holds no certificate gets its old
// certificate written back; an entry whose ID holds one (the new certificate arrived) is
// just removed. Writes one event per entry.
void RecoverCardJournal(PKCS11Base& pkcs11, const std::string& tokenSerial,
                        const std::string& tokenLabel);
