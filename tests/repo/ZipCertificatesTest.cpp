// The ZIP reader on archives made by Python's zipfile module and by the zip command.

#include "certs/ZipCertificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "EventCapture.h"
#include "RepoTestHelpers.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace TestSupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Expected as the complete text of one event for each warning a ZipCase counts. Entries turned
// away before extraction are reported differently, with the "ZIP entry skipped: " prefix that
// ExpectOnlyTheGoodEntry adds.
const std::string kNoCertificate = "Failed to get certificate from ZIP!";

// Writes an archive with Python's zipfile from a JSON list of entries:
// {"name", "file" (content) or "zeros" (that many zero bytes), "deflated", "attributes"}.
constexpr const char* kMakeArchive = R"(
import json, sys, zipfile
entries = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], "w") as archive:
    for entry in entries:
        info = zipfile.ZipInfo(entry["name"], date_time=(2024, 1, 2, 3, 4, 5))
        info.compress_type = zipfile.ZIP_DEFLATED if entry.get("deflated") else zipfile.ZIP_STORED
        if "attributes" in entry:
            info.external_attr = entry["attributes"]
        if "file" in entry:
            data = open(entry["file"], "rb").read()
        else:
            data = bytes(entry.get("zeros", 0))
        archive.writestr(info, data)
)";

// An unset variable and an empty one both fall back to python3.
std::string Python() {
    const char* configured = std::getenv("CERTREFRESH_PYTHON");
    return configured != nullptr && *configured != '\0' ? configured : "python3";
}

// Returns void because ASSERT_EQ needs that. A failed tool marks the test as failed and leaves
// this helper, but the caller carries on, so MakeArchive still returns its path.
void RunTool(const std::vector<std::string>& argv,
             const std::optional<std::filesystem::path>& folder = std::nullopt) {
    ProcessOptions options;
    options.workingDirectory = folder;
    const ProcessResult result = RunProcess(argv, options);
    ASSERT_EQ(result.exitCode, 0) << argv[0] << ": " << result.errors;
}

// Binary mode keeps the bytes exact, zeros included, which the tests that patch an archive by
// offset depend on. A file that cannot be opened gives an empty string.
std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What an entry holds.
struct Content {
    enum Kind { Der, Pem, Zeros } kind = Der;
    size_t user = 0;  // whose certificate
    size_t size = 0;  // Zeros: how many; Der: padded with zeros up to this size
};
// With the default of 0 the DER stays at its own length, because Bytes pads but never shortens.
Content DerOf(size_t user, size_t paddedTo = 0) {
    return {Content::Der, user, paddedTo};
}
Content PemOf(size_t user) {
    return {Content::Pem, user, 0};
}
Content ZerosOf(size_t size) {
    return {Content::Zeros, 0, size};
}

// The case table fills this by position, so the order of the members matters: {"folder", DerOf(0),
// false, 0x10} is a stored entry with attributes 0x10.
struct Entry {
    std::string name;
    Content content;
    bool deflated = false;
    // Becomes zipfile's external_attr: DOS attributes in the low byte, the Unix mode in the upper
    // 16 bits. 0x10 is the DOS directory bit; (0100644 << 16) | 0x20 gives 0x81A40020, a regular
    // file without that bit.
    std::optional<unsigned> attributes;
};

class ZipCertificatesTest : public ::testing::Test {
  protected:
    // An entry that cannot be extracted is skipped without a report: only user 1's
    // certificate comes back, with no error text and no event.
    // The good entry is read; the other is skipped with one warning that says why.
    void ExpectOnlyTheGoodEntry(const std::filesystem::path& archive, const std::string& why) {
        std::string errorText;
        const OwnedCertificateSet certificates = ReadZipCertificates(archive, errorText);
        // Callers must put user 1's certificate in the good entry and another user's in the bad
        // one, or this comparison could not tell them apart.
        EXPECT_EQ(Fingerprints(certificates), FingerprintsOf({1}));
        EXPECT_EQ(errorText, "");
        EXPECT_EQ(events_.Events(), std::vector<LoggedEvent>{Warning("ZIP entry skipped: " + why)});
    }

    // Content files, the JSON list and the archive have fixed names in dir_, so a second call in
    // the same test replaces the first archive. Entries keep their order, which the test that
    // patches the first header relies on.
    std::filesystem::path MakeArchive(const std::vector<Entry>& entries) {
        std::string json = "[";
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            json += i == 0 ? "{" : ",{";
            // Python's json module rejects raw control characters inside strings, so a name has to
            // be quoted and escaped before it goes into the list.
            json += "\"name\":" + JsonQuote(entry.name);
            // Zeros travel as a count and the script creates the bytes, so no content file is
            // written for them.
            if (entry.content.kind == Content::Zeros) {
                json += ",\"zeros\":" + std::to_string(entry.content.size);
            } else {
                const auto file = dir_ / ("content-" + std::to_string(i));
                WriteFile(file, Bytes(entry.content));
                json += ",\"file\":" + JsonQuote(file.string());
            }
            if (entry.deflated) json += ",\"deflated\":true";
            if (entry.attributes) json += ",\"attributes\":" + std::to_string(*entry.attributes);
            json += "}";
        }
        json += "]";
        WriteFile(dir_ / "entries.json", json);
        const auto archive = dir_ / "archive.zip";
        // After "-c" and the script, sys.argv[1] is the JSON list and sys.argv[2] the archive to
        // write.
        RunTool({Python(), "-c", kMakeArchive, (dir_ / "entries.json").string(), archive.string()});
        return archive;
    }

    // Handles Der and Pem; MakeArchive deals with Zeros before calling this. Tests also call it to
    // learn which bytes to look for inside a stored entry.
    std::string Bytes(const Content& content) {
        X509* certificate = users_[content.user].get();
        if (content.kind == Content::Pem) return ToPem(certificate);
        const std::vector<unsigned char> der = ToDer(certificate);
        std::string bytes(der.begin(), der.end());
        // DerOf(0, 4096) turns a shorter certificate into exactly 4096 bytes, the certificate
        // first and zeros after it. A size below the certificate's length changes nothing.
        if (bytes.size() < content.size) bytes.resize(content.size, '\0');
        return bytes;
    }

    // A multiset makes the comparison independent of the order in which certificates come back,
    // while repeats still count: user 0 read twice does not equal user 0 read once.
    std::multiset<std::string> Fingerprints(const OwnedCertificateSet& certificates) {
        std::multiset<std::string> fingerprints;
        for (X509* certificate : certificates) {
            fingerprints.insert(GetCertificateFingerprint(certificate));
        }
        return fingerprints;
    }

    std::multiset<std::string> FingerprintsOf(const std::vector<size_t>& users) {
        std::multiset<std::string> fingerprints;
        for (size_t user : users)
            fingerprints.insert(GetCertificateFingerprint(users_[user].get()));
        return fingerprints;
    }

    // Must stay declared before events_, whose log path is built from it; members are initialized
    // in declaration order.
    TempDir dir_{"certrefresh-zip"};
    EventCapture events_{dir_ / "events.log"};
    // Content::user and the expected user lists index this vector, so they may run from 0 to 2.
    std::vector<X509Ptr> users_ = MakeUserCertificates(3);
};

struct ZipCase {
    const char* name;
    std::vector<Entry> entries;
    std::vector<size_t> expectedUsers;  // whose certificates come back (with repeats)
    size_t warnings;                    // "Failed to get certificate from ZIP!" events
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ZipCase& c, std::ostream* out) {
    *out << c.name;
}

const size_t kMiB = 1024 * 1024;

// Each row gives name, entries, expected users and warning count. Empty and directory entries are
// passed over silently, while PEM and garbage cost one warning each. The size limit applies to
// unpacked bytes: 1048576 is accepted and 1048577 refused, although both entries deflate to far
// less.
const ZipCase kZipCases[] = {
    {"StoredAndDeflated", {{"a.cer", DerOf(0)}, {"b.crt", DerOf(1), true}}, {0, 1}, 0},
    {"NamesAndExtensionsDoNotMatter",
     {{"readme.txt", DerOf(2)}, {"noextension", DerOf(1)}},
     {1, 2},
     0},
    {"PemEntry", {{"a.pem", PemOf(0)}, {"b.cer", DerOf(1)}}, {1}, 1},
    {"EmptyEntry", {{"empty.cer", ZerosOf(0)}}, {}, 0},
    {"GarbageEntry", {{"junk.cer", ZerosOf(100)}, {"b.cer", DerOf(1)}}, {1}, 1},
    {"SameCertificateTwice", {{"a.cer", DerOf(0)}, {"copy/a.cer", DerOf(0), true}}, {0, 0}, 0},
    {"BytesAfterTheCertificateAreIgnored", {{"a.cer", DerOf(0, 4096)}}, {0}, 0},
    {"DirectoryAttributeWithoutSlash",
     {{"folder", DerOf(0), false, 0x10}, {"b.cer", DerOf(1)}},
     {1},
     0},
    {"UnixModeWithoutDirectoryBit", {{"a.cer", DerOf(0), false, (0100644u << 16) | 0x20}}, {0}, 0},
    {"EntryOfExactlyOneMiB", {{"limit.cer", DerOf(1, kMiB), true}}, {1}, 0},
    {"EntryOverOneMiB", {{"big.cer", DerOf(0, kMiB + 1), true}, {"b.cer", DerOf(2)}}, {2}, 1},
};

class ZipCaseTest : public ZipCertificatesTest, public ::testing::WithParamInterface<ZipCase> {};

TEST_P(ZipCaseTest, CertificatesAndWarnings) {
    const ZipCase& c = GetParam();
    const auto archive = MakeArchive(c.entries);
    std::string errorText;
    const OwnedCertificateSet certificates = ReadZipCertificates(archive, errorText);
    EXPECT_EQ(Fingerprints(certificates), FingerprintsOf(c.expectedUsers));
    EXPECT_EQ(certificates.size(), c.expectedUsers.size());  // repeats are separate objects
    EXPECT_EQ(errorText, "");
    // Builds that many copies of the same warning, so a count of 0 demands that nothing at all was
    // logged.
    EXPECT_EQ(events_.Events(), std::vector<LoggedEvent>(c.warnings, Warning(kNoCertificate)));
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Archives, ZipCaseTest, ::testing::ValuesIn(kZipCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipCertificatesTest, AFolderWithTwoDerFiles) {
    const auto folder = dir_ / "tree";
    std::filesystem::create_directories(folder / "renewed");
    WriteDerFile(folder / "renewed" / "first.cer", users_[0].get());
    WriteDerFile(folder / "renewed" / "second.cer", users_[1].get());
    const auto archive = dir_ / "folder.zip";
    // Running inside the tree folder makes the stored names relative, starting with "renewed/".
    RunTool({"zip", "-q", "-r", archive.string(), "renewed"}, folder);
    ASSERT_NE(ReadBytes(archive).find("renewed/"), std::string::npos);  // the folder entry

    std::string errorText;
    const OwnedCertificateSet certificates = ReadZipCertificates(archive, errorText);
    EXPECT_EQ(Fingerprints(certificates), FingerprintsOf({0, 1}));
    EXPECT_EQ(errorText, "");
    EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(ZipCertificatesTest, AnEncryptedEntryIsSkippedWithAWarning) {
    WriteDerFile(dir_ / "secret.cer", users_[0].get());
    WriteDerFile(dir_ / "open.cer", users_[1].get());
    const auto archive = dir_ / "mixed.zip";
    // The password applies to this run alone. The second run adds open.cer to the same archive
    // unencrypted, giving one entry of each sort.
    RunTool({"zip", "-q", "-P", "password", archive.string(), "secret.cer"}, dir_.path());
    RunTool({"zip", "-q", archive.string(), "open.cer"}, dir_.path());

    ExpectOnlyTheGoodEntry(archive, "it is encrypted");
}

TEST_F(ZipCertificatesTest, ADamagedEntryIsSkippedWithAWarning) {
    const auto archive = MakeArchive({{"damaged.cer", DerOf(0)}, {"good.cer", DerOf(1)}});
    // Changes one byte of the stored certificate's signature: it would still decode, but the
    // checksum no longer matches.
    std::string bytes = ReadBytes(archive);
    const std::string der = Bytes(DerOf(0));
    // The search works because MakeArchive stores this entry uncompressed, so the DER appears in
    // the archive byte for byte.
    const size_t at = bytes.find(der);
    ASSERT_NE(at, std::string::npos);
    // Flipping one bit always changes the byte and keeps the length, so every header and offset in
    // the archive stays valid.
    bytes[at + der.size() - 3] ^= 0x01;
    WriteFile(archive, bytes);

    ExpectOnlyTheGoodEntry(archive, "it is damaged (its checksum does not match)");
}

// A control character in one entry's name costs that entry at most, never the archive.
TEST_F(ZipCertificatesTest, AControlCharacterInOneNameSparesTheOthers) {
    // The last name needs its explicit length of 12, since a plain literal would end at the zero
    // byte after "bad".
    for (const std::string& name : {std::string("bad\x1b[2Jname.cer"), std::string("bad\x07.cer"),
                                    std::string("bad\0name.cer", 12)}) {
        SCOPED_TRACE(::testing::PrintToString(name));
        const auto archive = MakeArchive({{name, DerOf(0)}, {"good.cer", DerOf(1)}});
        std::string errorText;
        const OwnedCertificateSet certificates = ReadZipCertificates(archive, errorText);
        EXPECT_EQ(errorText, "");
        // User 1's certificate must appear exactly once. Whether user 0's also comes back is left
        // open, and so are the events.
        EXPECT_EQ(Fingerprints(certificates).count(*FingerprintsOf({1}).begin()), 1u);
    }
}

TEST_F(ZipCertificatesTest, AnUnsupportedMethodIsSkippedWithAWarning) {
    const auto archive = MakeArchive({{"odd.cer", DerOf(0)}, {"good.cer", DerOf(1)}});
    // Marks the first entry as compressed with method 97 in its local and central headers.
    std::string bytes = ReadBytes(archive);
    // Confirms that the first local header starts at offset 0, which the fixed offset below
    // assumes.
    ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
    // The method is a little-endian 16-bit field at offset 8 of a local header and offset 10 of a
    // central one. Stored entries have 0 there, so setting the low byte to 97 is enough.
    bytes[8] = 97;
    const size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    bytes[central + 10] = 97;
    WriteFile(archive, bytes);

    ExpectOnlyTheGoodEntry(archive, "its compression method is not supported");
}

TEST_F(ZipCertificatesTest, AnEmptyArchive) {
    const auto archive = MakeArchive({});
    ASSERT_EQ(std::filesystem::file_size(archive), 22u);  // the end record alone
    std::string errorText;
    EXPECT_TRUE(ReadZipCertificates(archive, errorText).empty());
    EXPECT_EQ(errorText, "");
    EXPECT_THAT(events_.Events(), IsEmpty());
}

// Files that are no archive at all.
class NotAnArchiveTest : public ZipCertificatesTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(NotAnArchiveTest, TheFileIsBad) {
    const std::string kind = GetParam();
    auto path = dir_ / "input.zip";
    if (kind == "certificate") WriteDerFile(path, users_[0].get());
    // Begins with the letters "PK" like a real archive, so those two bytes must not be enough to
    // be accepted.
    if (kind == "text") WriteFile(path, std::string("PK this is not an archive\n"));
    if (kind == "zero-bytes") WriteFile(path, std::string());
    if (kind == "folder") std::filesystem::create_directory(path);
    // "missing": no file at all

    std::string errorText;
    EXPECT_TRUE(ReadZipCertificates(path, errorText).empty());
    // The caller gets the same message for all five kinds; the events logged tell them apart.
    EXPECT_EQ(errorText, VtrCommon::LoadString(313));
    // A file that cannot be opened as a regular file is named with the reason first.
    std::vector<LoggedEvent> expected;
    if (kind == "folder") {
        expected.push_back(Error("Cannot open " + path.string() + ": a folder, not a regular file"));
    }
    if (kind == "missing") {
        expected.push_back(Error("Cannot open " + path.string() + ": No such file or directory"));
    }
    // A regular file is looked at first: without an end of central directory it is no archive.
    if (kind != "folder" && kind != "missing") {
        expected.push_back(Error("ZIP archive " + path.string() + " refused: not a ZIP archive"));
    }
    // Comes last for every kind, after the event that names the specific reason.
    expected.push_back(Error("Failed to init zip reader from file!"));
    EXPECT_EQ(events_.Events(), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, NotAnArchiveTest,
                         ::testing::Values("certificate", "text", "zero-bytes", "folder",
                                           "missing"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest does not allow a hyphen in a test name, so "zero-bytes"
                             // becomes "zero_bytes".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
