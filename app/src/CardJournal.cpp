#include "CardJournal.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "certs/Hex.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/UtfConverter.h"
#include "pkcs11/PKCS11Base.h"
#include "platform/EventLog.h"
#include "platform/OutputFile.h"

namespace {

constexpr const char* kMagic = "certrefresh card journal 1";
constexpr const char* kSuffix = ".journal";
// An entry holds one certificate and a few attributes; anything bigger is not ours.
constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;
constexpr size_t kMaxAttributes = 32;
constexpr size_t kMaxEntries = 256;

std::string HexOf(const std::string& text) {
    return BytesToHex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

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
    std::string key = serial;
    key.push_back('\0');
    key += tokenLabel;
    key.push_back('\0');
    key.append(id.begin(), id.end());
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return "card-" + BytesToHex(digest, sizeof digest) + kSuffix;
}

std::string Serialize(const CardJournalEntry& entry) {
    std::ostringstream out;
    out << kMagic << '\n'
        << "token-serial " << Field(HexOf(entry.tokenSerial)) << '\n'
        << "token-label " << Field(HexOf(entry.tokenLabel)) << '\n';
    for (const RawAttribute& attribute : entry.backup.attributes) {
        out << "attribute " << attribute.type << ' ' << Field(BytesToHex(attribute.value)) << '\n';
    }
    out << "end\n";
    return out.str();
}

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

void SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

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

ByteString CardJournalEntry::Attribute(CK_ATTRIBUTE_TYPE type) const {
    for (const RawAttribute& attribute : backup.attributes) {
        if (attribute.type == type) return attribute.value;
    }
    return {};
}

std::filesystem::path CardJournalFolder() {
    const std::string state = Settings::StateHome();
    if (state.empty()) return {};
    return std::filesystem::path(state) / "certrefresh";
}

std::optional<std::filesystem::path> WriteCardJournal(const CardJournalEntry& entry,
                                                      std::string& error) {
    const std::filesystem::path folder = CardJournalFolder();
    if (folder.empty()) {
        error = "no folder for the journal (neither XDG_STATE_HOME nor HOME is set)";
        return std::nullopt;
    }
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) {
        error = "cannot create " + folder.string() + " (" + code.message() + ")";
        return std::nullopt;
    }
    // Only the user reads what the journal holds.
    ::chmod(folder.c_str(), S_IRWXU);
    const std::filesystem::path path =
        folder / EntryName(entry.tokenSerial, entry.tokenLabel, entry.Attribute(CKA_ID));
    const std::string text = Serialize(entry);
    OutputFileOptions options;
    options.mode = OutputFileMode::OwnerOnly;
    OutputFileError written;
    if (!WriteOutputFile(path.string(), text, options, written)) {
        error = "cannot write " + written.Text(path.string());
        return std::nullopt;
    }
    return path;
}

bool RemoveCardJournal(const std::filesystem::path& path, std::string& error) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + path.string() + " (" + std::strerror(errno) + ")";
        return false;
    }
    SyncFolder(path.parent_path());
    return true;
}

void RecoverCardJournal(PKCS11Base& pkcs11, const std::string& tokenSerial,
                        const std::string& tokenLabel) {
    const std::filesystem::path folder = CardJournalFolder();
    std::error_code code;
    if (folder.empty() || !std::filesystem::is_directory(folder, code)) return;
    size_t seen = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder, code)) {
        if (++seen > kMaxEntries) break;
        const std::filesystem::path& path = item.path();
        const std::string name = path.filename().string();
        if (name.rfind("card-", 0) != 0 || path.extension() != kSuffix) continue;
        if (!item.is_regular_file(code) || item.file_size(code) > kMaxEntryBytes) continue;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const std::optional<CardJournalEntry> entry = Parse(text.str());
        if (!entry) {
            // Written only up to the rename that makes it whole: a torn file never counted.
            continue;
        }
        if (entry->tokenSerial != tokenSerial || entry->tokenLabel != tokenLabel) continue;
        const ByteString id = entry->Attribute(CKA_ID);
        const std::optional<std::vector<CK_OBJECT_HANDLE>> found =
            FindCertificatesWithId(pkcs11, id);
        if (!found) {
            ReportEntryEvent(EVENTLOG_ERROR_TYPE, *entry,
                             "the journal of an interrupted renewal could not be checked: the "
                             "token could not be searched; it stays in " +
                                 path.string());
            continue;
        }
        std::string error;
        if (!found->empty()) {
            if (RemoveCardJournal(path, error)) {
                ReportEntryEvent(EVENTLOG_INFORMATION_TYPE, *entry,
                                 "an interrupted renewal had already written the new "
                                 "certificate; its journal entry was removed");
            } else {
                ReportEntryEvent(EVENTLOG_ERROR_TYPE, *entry, error);
            }
            continue;
        }
        if (!RestoreCardCertificate(pkcs11, entry->backup)) {
            ReportEntryEvent(EVENTLOG_ERROR_TYPE, *entry,
                             "the old certificate of an interrupted renewal could not be "
                             "written back; the journal stays in " +
                                 path.string());
            continue;
        }
        ReportEntryEvent(EVENTLOG_INFORMATION_TYPE, *entry,
                         "an interrupted renewal had deleted the old certificate without "
                         "writing the new one; the old certificate was written back from the "
                         "journal");
        if (!RemoveCardJournal(path, error)) ReportEntryEvent(EVENTLOG_ERROR_TYPE, *entry, error);
    }
}
