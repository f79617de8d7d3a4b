/*
 * Keeps a saved copy of a card certificate on disk while the certificate is replaced, so that a
 * later run can put it back if the work was cut short. An entry is a small text file whose name is
 * computed from the token's serial, its label and the certificate's ID. WriteCardJournal has to
 * succeed before the old certificate is deleted, and RemoveCardJournal follows once the token is
 * settled. RecoverCardJournal walks the IDs of the token's private keys, computes the same names,
 * and lets what the token holds now decide whether an entry is dropped, refused, left waiting or
 * written back. CardJournalNoticeText words the notices that result.
 */
#include "CardJournal.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "certs/Hex.h"
#include "certs/SamePublicKey.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "common/UtfConverter.h"
#include "pkcs11/KeyPairPublicKeys.h"
#include "pkcs11/PKCS11Base.h"
#include "platform/EventLog.h"
#include "platform/OutputFile.h"

namespace {

// Parse compares this with the whole first line. Changing the text makes it reject entries already
// on disk, and RecoverEntry passes over those without a notice.
constexpr const char* kMagic = "certrefresh card journal 1";
// Part of the computed name: with another suffix, recovery would look for names that earlier runs
// never wrote.
constexpr const char* kSuffix = ".journal";
// An entry holds one certificate and a few attributes; anything bigger is not ours.
constexpr std::size_t kMaxEntryBytes = 1 << 20;
// Parse accepts 32 attribute lines and rejects the entry at the 33rd. Serialize does not count, so
// a backup has to stay within this limit to be readable again.
constexpr size_t kMaxAttributes = 32;

// Token texts may hold spaces, line breaks or zero bytes, which would break the line format. As
// hex, "A b" becomes the single field 412062.
std::string HexOf(const std::string& text) {
    return BytesToHex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Reverses Field(HexOf(text)). The length check requires every pair of digits to have become one
// byte, so six digits must give exactly three; anything else makes the whole entry invalid.
bool TextFromHex(const std::string& hex, std::string& text) {
    if (hex == "-") {
        text.clear();
        return true;
    }
    ByteString bytes;
    if (!HexToBytes(hex, bytes) || hex.size() != 2 * bytes.size()) return false;
    text.assign(bytes.begin(), bytes.end());
    return true;
}

// Empty texts are written as "-" so that every line has its fields.
std::string Field(const std::string& hex) {
    return hex.empty() ? "-" : hex;
}

// The file name: one entry per token and ID, whatever bytes they hold.
std::string EntryName(const std::string& serial, const std::string& tokenLabel,
                      const ByteString& id) {
    // The zero bytes keep the parts apart: without them serial "12" with label "3" and serial "1"
    // with label "23" would both be hashed as "123". WriteCardJournal and RecoverEntry must build
    // the key identically, or an entry is never found again.
    std::string key = serial;
    key.push_back('\0');
    key += tokenLabel;
    key.push_back('\0');
    key.append(id.begin(), id.end());
    // The digest is 20 bytes, so the name always has 40 hex digits between prefix and suffix. No
    // byte of a label or ID can bring a slash or an excessive length into the file name.
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return "card-" + BytesToHex(digest, sizeof digest) + kSuffix;
}

std::string Serialize(const CardJournalEntry& entry) {
    std::ostringstream out;
    // Attribute types are written as decimal numbers: a CKA_ID (0x102) holding the bytes 41 42
    // becomes "attribute 258 4142". Parse reads them back in the same form and order.
    out << kMagic << '\n'
        << "token-serial " << Field(HexOf(entry.tokenSerial)) << '\n'
        << "token-label " << Field(HexOf(entry.tokenLabel)) << '\n';
    for (const RawAttribute& attribute : entry.backup.attributes) {
        out << "attribute " << attribute.type << ' ' << Field(BytesToHex(attribute.value)) << '\n';
    }
    out << "end\n";
    return out.str();
}

// Strict on purpose: an unknown line name rejects the entry, so a new kind of line also needs a
// new branch here. A missing token line leaves its text empty, which RecoverEntry then compares
// with the real token. Whatever follows the end line is not read.
std::optional<CardJournalEntry> Parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) return std::nullopt;
    CardJournalEntry entry;
    bool ended = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "end") {
            ended = true;
            break;
        }
        if (name == "token-serial" || name == "token-label") {
            std::string hex;
            fields >> hex;
            if (!TextFromHex(hex, name == "token-serial" ? entry.tokenSerial : entry.tokenLabel)) {
                return std::nullopt;
            }
        } else if (name == "attribute") {
            CK_ATTRIBUTE_TYPE type = 0;
            std::string hex;
            std::string value;
            // An empty value is written as "-", so a line without a third field is malformed and
            // not an attribute with no bytes.
            if (!(fields >> type >> hex) || !TextFromHex(hex, value)) return std::nullopt;
            if (entry.backup.attributes.size() >= kMaxAttributes) return std::nullopt;
            entry.backup.attributes.push_back({type, ByteString(value.begin(), value.end())});
        } else {
            return std::nullopt;
        }
    }
    // A torn entry (no end line) was never complete, so no delete followed it.
    if (!ended) return std::nullopt;
    return entry;
}

// Unlinking a file changes its folder, and that change is sure to survive a power loss only once
// the folder itself is synced. Otherwise a removed entry could reappear after a crash.
void SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The label is free text from the token, so it is converted for display; the ID is raw bytes and
// is shown as hex.
std::string ObjectName(const CardJournalEntry& entry) {
    const ByteString label = entry.Attribute(CKA_LABEL);
    const ByteString id = entry.Attribute(CKA_ID);
    return VtrCommon::FormatText(
        "\"%s\" (ID %s)",
        UtfConverter::ToDisplayUtf8(std::string(label.begin(), label.end())).c_str(),
        BytesToHex(id).c_str());
}

void ReportEntryEvent(int type, const CardJournalEntry& entry, const std::string& what) {
    ReportEvent(type, VtrCommon::FormatText("Card certificate %s: %s", ObjectName(entry).c_str(),
                                            what.c_str()));
}

}  // namespace

// The first match wins, and an absent attribute looks the same as one with an empty value.
// EntryCertificate refuses entries that repeat a type, so past that check the first match is the
// only one.
ByteString CardJournalEntry::Attribute(CK_ATTRIBUTE_TYPE type) const {
    for (const RawAttribute& attribute : backup.attributes) {
        if (attribute.type == type) return attribute.value;
    }
    return {};
}

std::filesystem::path CardJournalFolder() {
    return OwnStateFolder::Path();
}

std::optional<std::filesystem::path> WriteCardJournal(const CardJournalEntry& entry,
                                                      std::string& error) {
    LocalStateProblem problem;
    const std::optional<OwnStateFolder> folder = OwnStateFolder::Open(true, problem);
    if (!folder) {
        error = "the journal's folder " + OwnStateFolder::Path() +
                " is not used: " + problem.EventText();
        return std::nullopt;
    }
    // The ID comes from the saved certificate, while recovery starts from the ID of a private key.
    // The entry is found again only when both are the same bytes. A later entry for the same token
    // and ID gets the same name and replaces this one.
    const std::string name =
        EntryName(entry.tokenSerial, entry.tokenLabel, entry.Attribute(CKA_ID));
    const std::filesystem::path path = std::filesystem::path(folder->path()) / name;
    const std::string text = Serialize(entry);
    // The entry replaces only an entry: never written through a link or into a FIFO.
    struct stat existing {};
    // AT_SYMLINK_NOFOLLOW examines the name itself, so a link is seen as a link and not as its
    // target. When the call fails, as it does for a name not there yet, the write below goes ahead
    // and reports any trouble of its own.
    if (::fstatat(folder->fd(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode)) {
        error = "cannot write " + path.string() + ": " +
                LocalStateProblem{S_ISLNK(existing.st_mode) ? LocalStateRefusal::Link
                                                            : LocalStateRefusal::NotRegularFile}
                    .EventText();
        return std::nullopt;
    }
    OutputFileOptions options;
    options.mode = OutputFileMode::OwnerOnly;
    OutputFileError written;
    // Through the folder checked above, whatever its name stands for by now.
    if (!WriteOutputFile(folder->PathThroughFolder(name), text, options, written)) {
        error = "cannot write " + written.Text(path.string());
        return std::nullopt;
    }
    return path;
}

bool RemoveCardJournal(const std::filesystem::path& path, std::string& error) {
    // An entry that is already gone counts as removed, so repeating the call does no harm; the
    // folder is synced in that case too.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + path.string() + " (" + std::strerror(errno) + ")";
        return false;
    }
    SyncFolder(path.parent_path());
    return true;
}

namespace {

// The attributes a certificate object is written back with; an entry holding any other
// (a key's value, a data object's application, a trust flag) was not written by a renewal.
bool RestorableAttribute(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_CLASS:
        case CKA_CERTIFICATE_TYPE:
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_ID:
        case CKA_LABEL:
        case CKA_VALUE:
        case CKA_SUBJECT:
        case CKA_ISSUER:
        case CKA_SERIAL_NUMBER:
            return true;
        // Refusing by default means that an attribute newly added to the backup must be listed
        // above as well, or recovery turns down every entry that contains it.
        default:
            return false;
    }
}

// The value was saved as the raw bytes of a CK_ULONG, so its width and byte order are those of the
// machine that wrote it: where CK_ULONG has 8 bytes, a 4-byte value is refused. The copy avoids
// reading a number through a pointer that may not be aligned for it.
bool HoldsUlong(const ByteString& bytes, CK_ULONG expected) {
    CK_ULONG value = 0;
    if (bytes.size() != sizeof value) return false;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value == expected;
}

// The entry's certificate when the entry is exactly one X.509 certificate object on the
// token under `id`; null otherwise.
X509Ptr EntryCertificate(const CardJournalEntry& entry, const ByteString& id) {
    std::vector<CK_ATTRIBUTE_TYPE> seen;
    for (const RawAttribute& attribute : entry.backup.attributes) {
        // Attribute() returns only the first of a type, while the restore is handed the whole
        // list. A second CKA_VALUE would therefore reach the token without having been checked
        // here.
        if (!RestorableAttribute(attribute.type) ||
            std::find(seen.begin(), seen.end(), attribute.type) != seen.end()) {
            return nullptr;
        }
        seen.push_back(attribute.type);
    }
    // A CK_BBOOL is a single byte. With anything but CK_TRUE the restored certificate would be a
    // session object and vanish when the session closes. A missing attribute comes back empty and
    // fails these size checks.
    const ByteString token = entry.Attribute(CKA_TOKEN);
    if (!HoldsUlong(entry.Attribute(CKA_CLASS), CKO_CERTIFICATE) ||
        !HoldsUlong(entry.Attribute(CKA_CERTIFICATE_TYPE), CKC_X_509) || token.size() != 1 ||
        token[0] != CK_TRUE || entry.Attribute(CKA_ID) != id) {
        return nullptr;
    }
    const ByteString value = entry.Attribute(CKA_VALUE);
    // d2i_X509 moves the cursor past what it parsed, so the comparison below catches trailing
    // bytes: a 900-byte certificate inside a 904-byte value leaves the cursor at 900, and the
    // entry is refused.
    const unsigned char* cursor = value.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(value.size())));
    if (!certificate || cursor != value.data() + value.size()) {
        // A failed parse leaves its errors in OpenSSL's queue for this thread, where a later,
        // unrelated check could take them for its own.
        ERR_clear_error();
        return nullptr;
    }
    return certificate;
}

// The entry may go back under `id` only beside its own key: a private key under the ID
// whose public key (as the token tells it) is the certificate's.
bool BelongsToKeyPair(PKCS11Base& pkcs11, const ByteString& id, const X509* certificate) {
    // A failed read, a missing private key and an empty list of public keys all end in false, so
    // an entry is refused whenever the match cannot be shown. One matching public key is enough.
    const std::optional<KeyPairPublicKeys> pair = ReadKeyPairPublicKeys(pkcs11, id);
    if (!pair || !pair->privateKeyPresent) return false;
    return std::any_of(
        pair->publicKeys.begin(), pair->publicKeys.end(),
        [certificate](const EvpPkeyPtr& key) { return CertificateHasKey(certificate, key.get()); });
}

void ReportRefusal(const std::string& path, const std::string& why) {
    ReportEvent(
        EVENTLOG_WARNING_TYPE,
        "The card journal entry " + UtfConverter::ToDisplayUtf8(path) + " is not used: " + why);
}

// One entry of the token's journal, found by the name its ID gives.
void RecoverEntry(PKCS11Base& pkcs11, const OwnStateFolder& folder, const ByteString& id,
                  const std::string& tokenSerial, const std::string& tokenLabel, bool mayChange,
                  std::vector<CardJournalNotice>& notices) {
    // Every return below leaves the file in place, apart from the two paths that call
    // RemoveCardJournal. Refused and waiting entries become notices for the person; the other
    // outcomes are at most written to the event log.
    const std::string name = EntryName(tokenSerial, tokenLabel, id);
    const std::filesystem::path path = std::filesystem::path(folder.path()) / name;
    bool absent = false;
    CardJournalNotice notice;
    notice.path = path.string();
    const std::optional<std::string> text =
        folder.ReadEntry(name, kMaxEntryBytes, absent, notice.fileProblem);
    if (absent) return;
    if (!text) {
        ReportRefusal(notice.path, notice.fileProblem.EventText());
        notices.push_back(notice);
        return;
    }
    // The token named inside is compared as well, because the file name is only a digest and
    // proves nothing about the content.
    const std::optional<CardJournalEntry> entry = Parse(*text);
    // Written only up to the rename that makes it whole: a torn file never counted.
    if (!entry || entry->tokenSerial != tokenSerial || entry->tokenLabel != tokenLabel) return;
    // No result means that the search failed, which is not the same as an empty list. Restoring
    // after a failed search could put a second certificate beside one that is there, so the entry
    // waits for another run.
    const std::optional<std::vector<CK_OBJECT_HANDLE>> found = FindCertificatesWithId(pkcs11, id);
    if (!found) {
        ReportEntryEvent(EVENTLOG_ERROR_TYPE, *entry,
                         "the journal of an interrupted renewal could not be checked: the "
                         "token could not be searched; it stays in " +
                             path.string());
        return;
    }
    std::string error;
    // Any certificate under the ID leads here and its value is not compared: the key has a
    // certificate, so there is nothing to write back.
    if (!found->empty()) {
        // The new certificate arrived; the entry is only removed, by a run that may.
        if (!mayChange) return;
        if (RemoveCardJournal(path, error)) {
            ReportEntryEvent(EVENTLOG_INFORMATION_TYPE, *entry,
                             "an interrupted renewal had already written the new "
                             "certificate; its journal entry was removed");
        } else {
            ReportEntryEvent(EVENTLOG_ERROR_TYPE, *entry, error);
        }
        return;
    }
    // Parsed for the checks only; the restore further down writes the saved attributes themselves.
    const X509Ptr certificate = EntryCertificate(*entry, id);
    if (!certificate) {
        notice.refusal = CardJournalRefusal::NotACertificate;
        ReportRefusal(notice.path, "it holds something other than a certificate object");
        notices.push_back(notice);
        return;
    }
    if (!BelongsToKeyPair(pkcs11, id, certificate.get())) {
        notice.refusal = CardJournalRefusal::OtherKey;
        ReportRefusal(notice.path, "its certificate is not for the key under its ID");
        notices.push_back(notice);
        return;
    }
    // Placed after the certificate and key checks, so that a dry run announces as waiting only
    // what a changing run would go on to write back.
    if (!mayChange) {
        notice.waiting = true;
        ReportEntryEvent(EVENTLOG_WARNING_TYPE, *entry,
                         "an interrupted renewal waits in " + path.string() +
                             "; the next renewal of this token completes it");
        notices.push_back(notice);
        return;
    }
    if (!RestoreCardCertificate(pkcs11, entry->backup)) {
        ReportEntryEvent(EVENTLOG_ERROR_TYPE, *entry,
                         "the old certificate of an interrupted renewal could not be "
                         "written back; the journal stays in " +
                             path.string());
        return;
    }
    ReportEntryEvent(EVENTLOG_INFORMATION_TYPE, *entry,
                     "an interrupted renewal had deleted the old certificate without "
                     "writing the new one; the old certificate was written back from the "
                     "journal");
    // Removed only after the write-back. If the process ends between the two, the next run finds a
    // certificate under the ID and merely drops the entry; in the opposite order the only copy
    // could be lost.
    if (!RemoveCardJournal(path, error)) ReportEntryEvent(EVENTLOG_ERROR_TYPE, *entry, error);
}

}  // namespace

std::vector<CardJournalNotice> RecoverCardJournal(PKCS11Base& pkcs11,
                                                  const std::string& tokenSerial,
                                                  const std::string& tokenLabel, bool mayChange) {
    std::vector<CardJournalNotice> notices;
    LocalStateProblem problem;
    const std::optional<OwnStateFolder> folder = OwnStateFolder::Open(false, problem);
    if (!folder) {
        // No folder yet is no journal; any other folder is not the user's to trust.
        const bool missing =
            problem.refusal == LocalStateRefusal::NoStateHome ||
            (problem.refusal == LocalStateRefusal::Unreachable && problem.code == ENOENT);
        if (!missing) {
            ReportRefusal(OwnStateFolder::Path(), problem.EventText());
            // The empty braces give CardJournalRefusal::None: the folder itself is the problem
            // here, so the reason comes from the second member.
            notices.push_back({OwnStateFolder::Path(), problem, {}, false});
        }
        return notices;
    }
    // PKCS#11 shows private objects only after login, so without one this list could be empty and
    // entries would go unnoticed. An entry whose private key has left the token is not opened at
    // all.
    const std::optional<std::vector<ByteString>> ids = PrivateKeyIds(pkcs11);
    if (!ids) {
        ReportEvent(EVENTLOG_ERROR_TYPE,
                    "The card journal could not be checked: the token's keys could not be "
                    "searched");
        return notices;
    }
    for (const ByteString& id : *ids) {
        RecoverEntry(pkcs11, *folder, id, tokenSerial, tokenLabel, mayChange, notices);
    }
    return notices;
}

namespace {

// The texts for 2740, 2741 and 2743 are used as formats. 2740 receives the path and then the
// reason, 2741 the path, and 2743 the system's error text, so a translation has to keep matching
// placeholders.
constexpr unsigned kStringEntryNotUsed = 2740;
constexpr unsigned kStringEntryWaiting = 2741;
constexpr unsigned kStringNoStateHome = 2742;
constexpr unsigned kStringCannotOpen = 2743;
constexpr unsigned kStringLink = 2744;
constexpr unsigned kStringNotFolder = 2745;
constexpr unsigned kStringNotRegularFile = 2746;
constexpr unsigned kStringOtherOwner = 2747;
constexpr unsigned kStringWritableByOthers = 2748;
constexpr unsigned kStringTooBig = 2749;
constexpr unsigned kStringNotACertificate = 2750;
constexpr unsigned kStringOtherKey = 2751;

std::string ProblemText(const LocalStateProblem& problem) {
    // There is no default case, which lets compilers warn when a new refusal has no text. The
    // return after the switch covers values outside the enumeration.
    switch (problem.refusal) {
        case LocalStateRefusal::None:
            return {};
        case LocalStateRefusal::NoStateHome:
            return VtrCommon::LoadString(kStringNoStateHome);
        // The only refusal whose code is used for the text; it is an errno value, as the ENOENT
        // test in RecoverCardJournal also relies on.
        case LocalStateRefusal::Unreachable:
            return VtrCommon::FormatText(VtrCommon::LoadString(kStringCannotOpen).c_str(),
                                         std::strerror(problem.code));
        case LocalStateRefusal::Link:
            return VtrCommon::LoadString(kStringLink);
        case LocalStateRefusal::NotFolder:
            return VtrCommon::LoadString(kStringNotFolder);
        case LocalStateRefusal::NotRegularFile:
            return VtrCommon::LoadString(kStringNotRegularFile);
        case LocalStateRefusal::OtherOwner:
            return VtrCommon::LoadString(kStringOtherOwner);
        case LocalStateRefusal::WritableByOthers:
            return VtrCommon::LoadString(kStringWritableByOthers);
        case LocalStateRefusal::TooBig:
            return VtrCommon::LoadString(kStringTooBig);
    }
    return {};
}

}  // namespace

std::string CardJournalNoticeText(const CardJournalNotice& notice) {
    const std::string path = UtfConverter::ToDisplayUtf8(notice.path);
    if (notice.waiting) {
        return VtrCommon::FormatText(VtrCommon::LoadString(kStringEntryWaiting).c_str(),
                                     path.c_str());
    }
    // RecoverEntry sets a refusal only after the file was read, so a notice carries either a file
    // problem or a refusal. Should both be present, the refusal's text wins.
    std::string reason = ProblemText(notice.fileProblem);
    if (notice.refusal == CardJournalRefusal::NotACertificate) {
        reason = VtrCommon::LoadString(kStringNotACertificate);
    } else if (notice.refusal == CardJournalRefusal::OtherKey) {
        reason = VtrCommon::LoadString(kStringOtherKey);
    }
    return VtrCommon::FormatText(VtrCommon::LoadString(kStringEntryNotUsed).c_str(), path.c_str(),
                                 reason.c_str());
}
