/*
 * Translates a failure kind into a sentence for people and a fixed name for machines. Both come
 * from one table row found by EntryOf, so a kind's sentence and name cannot drift apart. The
 * sentence is loaded by number in the wanted language, filled with the reason's place, and joined
 * with the reason's detail; the name does not depend on the language.
 */
#include "common/FailureReason.h"

#include "common/Format.h"

namespace {

// Ties a kind to its string number and its name. The rows are constant data, so the name pointers
// handed out by FailureReasonCode stay valid for the whole run.
struct KindEntry {
    FailureKind kind;
    unsigned text;  // string-table number; 0 when the kind has no sentence of its own
    const char* code;
};

// One line per kind: its sentence and its stable name. The names are part of the JSON
// output: never change one, add a new kind instead.
constexpr KindEntry kKinds[] = {
    {FailureKind::None, 0, ""},
    {FailureKind::Other, 0, "other"},
    {FailureKind::NoRenewedCertificate, 730, "no-renewed-certificate"},
    {FailureKind::PfxUnreadableWithPassword, 731, "file-unreadable-with-password"},
    {FailureKind::PfxNoLongerHoldsShown, 732, "file-changed"},
    {FailureKind::RenewalNotCopied, 733, "renewal-not-copied"},
    {FailureKind::PfxUnreadable, 734, "file-unreadable"},
    {FailureKind::RenewalDoesNotFitKey, 735, "renewal-does-not-fit-key"},
    {FailureKind::NewNameTooLong, 736, "new-name-too-long"},
    {FailureKind::NewFileNotEncoded, 737, "new-file-not-encoded"},
    {FailureKind::NewFileTaken, 738, "new-file-taken"},
    {FailureKind::NewFileAppeared, 739, "new-file-appeared"},
    {FailureKind::NewFileNotWritten, 740, "new-file-not-written"},
    {FailureKind::NotNamedByFingerprint, 741, "not-named-by-fingerprint"},
    {FailureKind::StoreNotOpened, 742, "store-not-opened"},
    {FailureKind::StoreError, 743, "store-error"},
    {FailureKind::PasswordCancelled, 744, "password-cancelled"},
    {FailureKind::CardIdTaken, 745, "card-id-taken"},
    {FailureKind::CardDeleteUnconfirmed, 746, "card-delete-unconfirmed"},
    {FailureKind::CardReplaceUnconfirmed, 747, "card-replace-unconfirmed"},
    {FailureKind::CardNotReadBack, 748, "card-not-read-back"},
    {FailureKind::CardNotReadBackOldStays, 749, "card-not-read-back-old-stays"},
    {FailureKind::CardOldUnconfirmed, 750, "card-old-unconfirmed"},
    {FailureKind::CardOldNotDeleted, 751, "card-old-not-deleted"},
    {FailureKind::CardJournalNotWritten, 752, "card-journal-not-written"},
    {FailureKind::CardNewNotInstalled, 753, "card-new-not-installed"},
    {FailureKind::CardOldNotWrittenBack, 754, "card-old-not-written-back"},
    {FailureKind::CardJournalNotRemoved, 755, "card-journal-not-removed"},
    {FailureKind::CardIdUnusable, 756, "card-id-unusable"},
    {FailureKind::CardLabelUnusable, 757, "card-label-unusable"},
    {FailureKind::CardNoNewCertificate, 758, "card-no-new-certificate"},
    {FailureKind::CardNewNotEncodable, 759, "card-new-not-encodable"},
    {FailureKind::CardTokenError, 760, "card-token-error"},
    {FailureKind::CardNotCarriedOut, 761, "card-not-carried-out"},
    {FailureKind::NoReasonReported, 762, "no-reason-reported"},
    {FailureKind::CardNewNotTaken, 766, "card-new-not-taken"},
    {FailureKind::CardLastCopy, 931, "card-last-copy"},
    {FailureKind::StoreOldNotDeleted, 940, "old-not-deleted"},
    {FailureKind::StoreQuestionCancelled, 941, "question-cancelled"},
    {FailureKind::StoreNotRead, 812, "store-not-read"},
    {FailureKind::LookPasswordNeeded, 511, "password-needed"},
    {FailureKind::LookIncorrectPassword, 512, "incorrect-password"},
    {FailureKind::LookFileNotOpened, 513, "file-not-opened"},
    {FailureKind::LookNotPkcs12, 514, "not-pkcs12"},
    {FailureKind::LookModuleNotLoaded, 515, "module-not-loaded"},
    {FailureKind::LookDatabaseNotOpened, 516, "database-not-opened"},
    {FailureKind::LookModuleLeftOut, 962, "module-left-out"},
    {FailureKind::LookTokenInfoUnread, 2704, "token-info-unread"},
    {FailureKind::LookSessionNotOpened, 900, "session-not-opened"},
    {FailureKind::LookNotCertificateFile, 1102, "not-certificate-file"},
};

// The search goes by kind, not by position, so most rows may stand in any order. The exception is
// the second row, Other, which is the fallback for a kind that has no row: moving it would give
// such kinds another kind's name and sentence.
const KindEntry& EntryOf(FailureKind kind) {
    for (const KindEntry& entry : kKinds) {
        if (entry.kind == kind) return entry;
    }
    return kKinds[1];
}

}  // namespace

std::string FailureReasonText(const FailureReason& reason, VtrCommon::Language language) {
    const unsigned text = EntryOf(reason.kind).text;
    std::string sentence;
    // Number 0 marks None and Other, which have no sentence; for them the result is the detail
    // alone, or empty when there is no detail.
    if (text != 0) {
        // The place is the only argument, so a table text used here may hold at most one
        // conversion, a %s. A text without one is fine too, since printf ignores surplus
        // arguments. A number missing from the string table loads as empty and so formats to an
        // empty sentence.
        sentence = VtrCommon::FormatText(VtrCommon::LoadString(text, language).c_str(),
                                         reason.place.c_str());
    }
    if (reason.detail.empty()) return sentence;
    // With sentence S and detail D the result is "S: D"; an empty sentence drops the colon as
    // well.
    return sentence.empty() ? reason.detail : sentence + ": " + reason.detail;
}

std::string FailureReasonText(const FailureReason& reason) {
    return FailureReasonText(reason, VtrCommon::CurrentLanguage());
}

// Gives an empty name for None and "other" for a kind without a row.
const char* FailureReasonCode(FailureKind kind) {
    return EntryOf(kind).code;
}
