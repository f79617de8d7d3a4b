#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CardCertificateBackup.h"
#include "platform/OwnStateFolder.h"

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
// ~/.local/state/certrefresh (OwnStateFolder).
std::filesystem::path CardJournalFolder();

// Writes the entry with mode 0600 into the user's own state folder and makes it durable
// (file and folder synced). Returns its path, or nothing with the reason in `error`.
std::optional<std::filesystem::path> WriteCardJournal(const CardJournalEntry& entry,
                                                      std::string& error);

// Removes an entry durably; false (reason in `error`) when it stays.
bool RemoveCardJournal(const std::filesystem::path& path, std::string& error);

// Why an entry of the journal is not used, beyond its file (LocalStateProblem).
enum class CardJournalRefusal {
    None,
    NotACertificate,  // it would write something other than an X.509 certificate object
    OtherKey,         // no private key under its ID, or one with another public key
};

// What the person is told about the journal of the token: an entry (or the folder) not
// used and why, or, in a run that changes nothing, an interrupted renewal waiting.
struct CardJournalNotice {
    std::string path;
    LocalStateProblem fileProblem;
    CardJournalRefusal refusal = CardJournalRefusal::None;
    bool waiting = false;
};

// The notice in the user's language.
std::string CardJournalNoticeText(const CardJournalNotice& notice);

// Finishes or rolls back what earlier runs left in the journal for the token now open
// (logged in, read-write session). Only entries named by the IDs of the token's private
// keys are looked at, each only when its file is the user's own (OwnStateFolder): an entry
// whose ID holds no certificate gets its old certificate written back, when it is an X.509
// certificate object whose public key is the key's under that ID; an entry whose ID holds
// one (the new certificate arrived) is just removed. With `mayChange` false (a dry run)
// nothing is written anywhere: a waiting entry is only told. Writes one event per entry.
std::vector<CardJournalNotice> RecoverCardJournal(PKCS11Base& pkcs11,
                                                  const std::string& tokenSerial,
                                                  const std::string& tokenLabel, bool mayChange);
