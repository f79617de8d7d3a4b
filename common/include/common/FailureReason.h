#pragma once

#include <string>

#include "common/StringTable.h"

// Why a change failed, as the code that saw it fail knows it: a kind, the file or path the
// sentence names, and the library's own words (NSS's error name and text, the PKCS#11 call
// and its CKR_ name, the system's error text), which are not ours to translate. Each front
// end turns it into a sentence in the user's language; events and JSON use English.
enum class FailureKind {
    None,   // no failure
    Other,  // only `detail` is known
    NoRenewedCertificate,
    PfxUnreadableWithPassword,
    PfxNoLongerHoldsShown,
    RenewalNotCopied,
    PfxUnreadable,
    RenewalDoesNotFitKey,
    NewNameTooLong,
    NewFileNotEncoded,
    NewFileTaken,       // `place`: the file that holds the name
    NewFileAppeared,    // `place`: the file that appeared
    NewFileNotWritten,  // `place`: the file; `detail`: the system's reason
    NotNamedByFingerprint,
    StoreNotOpened,  // `detail`: the call, NSS's error name and text
    StoreError,      // `detail`: the call, NSS's error name and text
    PasswordCancelled,
    CardIdTaken,
    CardDeleteUnconfirmed,
    CardReplaceUnconfirmed,
    CardNotReadBack,
    CardNotReadBackOldStays,
    CardOldUnconfirmed,
    CardOldNotDeleted,
    CardJournalNotWritten,  // `detail`: why
    CardNewNotInstalled,
    CardOldNotWrittenBack,  // `place`: the journal that keeps it
    CardJournalNotRemoved,  // `detail`: why
    CardIdUnusable,
    CardLabelUnusable,
    CardNoNewCertificate,
    CardNewNotEncodable,
    CardTokenError,  // `detail`: the token layer's error (call and CKR_ name)
    CardNotCarriedOut,
    NoReasonReported,
    CardNewNotTaken,
    CardLastCopy,
    // The renewed certificate is in the personal store, the old one is still there too.
    // `detail`: the call, NSS's error name and text.
    StoreOldNotDeleted,
    // Why a store of a run over several stores was not read (so not renewed).
    StoreQuestionCancelled,  // a question the store needed (password, PIN, token) was cancelled
    StoreNotRead,            // `detail`: the message that told why, as it was shown
    // Why a look (the check) could not read a store.
    LookPasswordNeeded,
    LookIncorrectPassword,
    LookFileNotOpened,
    LookNotPkcs12,
    LookModuleNotLoaded,
    LookDatabaseNotOpened,
    LookModuleLeftOut,  // `place`: the module's file; `detail`: why
    LookTokenInfoUnread,
    LookNotCertificateFile,  // neither a PEM nor a DER certificate
    LookSessionNotOpened,  // `place`: the module's answer (CKR_...)
};

struct FailureReason {
    FailureKind kind = FailureKind::None;
    std::string place;
    std::string detail;

    bool empty() const { return kind == FailureKind::None && detail.empty(); }
};

// The reason as one sentence in `language`, followed by ": " and the detail when there is
// one. Empty for no failure. Not escaped: callers escape the whole text for where it goes.
std::string FailureReasonText(const FailureReason& reason, VtrCommon::Language language);
// The same in the current user-interface language.
std::string FailureReasonText(const FailureReason& reason);

// A stable name of the kind for machine readers ("new-file-taken", ...); empty for None.
const char* FailureReasonCode(FailureKind kind);
