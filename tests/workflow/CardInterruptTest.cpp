// A card renewal killed at every moment of its apply step, as a crash, a kill, a power cut
// or a pulled card would stop it. certrefresh-cli runs as a process over SoftHSM2 behind the
// fault-injecting module, which kills the process (SIGKILL) right after its n-th Cryptoki
// call. After every kill each key must still have a certificate on the token, and the next
// run must leave exactly one certificate, the renewed one, under each ID.
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "CliTestKit.h"
#include "certs/DerEncoding.h"
#include "certs/Fingerprint.h"
#include "certs/Hex.h"
#include "pkcs11/Cryptoki.h"
#include "support/BackgroundProcess.h"
#include "support/LocalUser.h"
#include "token/SoftHsmToken.h"

using namespace TestSupport;

namespace {

const std::vector<std::string> kIds = {"01", "02"};

// The subjects of the certificate objects per ID, from one pkcs11-tool listing (old and
// new certificates have different subjects); "(none)" for an object without one.
std::map<std::string, std::vector<std::string>> CertificatesById(const SoftHsmToken& token,
                                                                 std::string* listing = nullptr) {
    std::map<std::string, std::vector<std::string>> byId;
    const std::string text = token.Pkcs11Tool({"--list-objects", "--type", "cert"});
    if (listing != nullptr) *listing = text;
    const std::string marker = "Certificate Object";
    for (size_t at = text.find(marker); at != std::string::npos;) {
        const size_t next = text.find(marker, at + marker.size());
        const std::string block = text.substr(at, next == std::string::npos ? next : next - at);
        auto field = [&block](const std::string& name) {
            const size_t found = block.find(name);
            if (found == std::string::npos) return std::string("(none)");
            const size_t begin = block.find_first_not_of(' ', found + name.size());
            return block.substr(begin, block.find('\n', begin) - begin);
        };
        byId[field("ID:")].push_back(field("subject:"));
        at = next;
    }
    return byId;
}

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    return Lines(ReadFileText(path));
}

// SoftHSM2 with two key pairs (IDs 01 and 02), each with a certificate that a ZIP archive
// renews. The token's folder is saved once and put back before every run.
class CardInterruptTest : public CliTest {
  protected:
    CardInterruptTest() : token("Interrupted Card", "123456", "12345678") {
        const TestAuthority authority = AcceptedAuthority();
        for (size_t i = 0; i < kIds.size(); ++i) {
            EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 90 + i);
            const std::string& id = kIds[i];
            oldCertificates.push_back(IssueUserCertificate(authority, key, "Old " + id, 300, 10));
            newCertificates.push_back(IssueUserCertificate(authority, key, "New " + id, 1, 700));
            WritePrivateKeyDerFile(token.File(id + ".key.der"), key);
            WritePublicKeyDerFile(token.File(id + ".pub.der"), key);
            WriteDerFile(token.File(id + ".der"), oldCertificates.back().get());
            token.WriteObject(token.File(id + ".key.der"), "privkey", id, "Key " + id);
            token.WriteObject(token.File(id + ".pub.der"), "pubkey", id, "Key " + id);
            token.WriteObject(token.File(id + ".der"), "cert", id, "Key " + id);
        }
        std::vector<X509*> renewed;
        for (const X509Ptr& certificate : newCertificates) renewed.push_back(certificate.get());
        WriteCertificateZip(Path("renewed.zip"), renewed);
        WriteFile(Path("pin.txt"), std::string("123456\n"));
        std::filesystem::copy(token.File("tokens"), Path("tokens-saved"),
                              std::filesystem::copy_options::recursive);
        SetEnvironment("XDG_STATE_HOME", Path("state").string());
        // The runs' locks stay out of the journal's folder.
        std::filesystem::create_directory(Path("runtime"));
        std::filesystem::permissions(Path("runtime"), std::filesystem::perms::owner_all);
        SetEnvironment("XDG_RUNTIME_DIR", Path("runtime").string());
        SetEnvironment("CERTREFRESH_FAULT_FORWARD", SoftHsmToken::kModulePath);
        SetEnvironment("CERTREFRESH_NSSDB", Path("nssdb").string());
        std::filesystem::create_directory(Path("nssdb"));
        RunProcess({"certutil", "-N", "-d", "sql:" + Path("nssdb").string(), "--empty-password"});
    }

    void RestoreToken() {
        std::filesystem::remove_all(token.File("tokens"));
        std::filesystem::copy(Path("tokens-saved"), token.File("tokens"),
                              std::filesystem::copy_options::recursive);
        std::filesystem::remove_all(Path("state"));
    }

    std::vector<std::string> Arguments(bool dryRun) const {
        std::vector<std::string> arguments = {"--store",    "card",
                                              "--module",   CERTREFRESH_FAULT_MODULE,
                                              "--pin-file", Path("pin.txt").string(),
                                              "--zip",      Path("renewed.zip").string()};
        arguments.push_back(dryRun ? "--dry-run" : "--yes");
        return arguments;
    }

    // A run with the module's call log (and kill) settings; the result of RunProcess.
    ProcessResult RunLogged(bool dryRun, unsigned long killAfter, const std::string& log) {
        std::vector<std::string> argv = {CERTREFRESH_CLI};
        const std::vector<std::string> arguments = Arguments(dryRun);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessOptions options;
        options.environment = environment;
        options.environment.push_back("CERTREFRESH_FAULT_CALL_LOG=" + log);
        if (killAfter != 0) {
            options.environment.push_back("CERTREFRESH_FAULT_KILL_AFTER=" +
                                          std::to_string(killAfter));
        }
        options.workingDirectory = folder.path();
        std::filesystem::remove(log);
        return RunProcess(argv, options);
    }

    // The calls of the apply step: those of a full run after the point where it leaves the
    // calls of a dry run (both read the token alike until the proposals are made).
    std::pair<size_t, std::vector<std::string>> ApplyCalls() {
        RestoreToken();
        RunLogged(true, 0, Path("dry.log").string());
        RestoreToken();
        const ProcessResult full = RunLogged(false, 0, Path("full.log").string());
        EXPECT_EQ(full.exitCode, 0) << full.output << full.errors;
        const std::vector<std::string> dry = ReadLines(Path("dry.log"));
        const std::vector<std::string> calls = ReadLines(Path("full.log"));
        size_t common = 0;
        while (common < dry.size() && common < calls.size() && dry[common] == calls[common]) {
            ++common;
        }
        return {common, calls};
    }

    // Every key still has a certificate (an object with a subject, so not a partial one).
    void ExpectEveryKeyCertified(const std::string& when) {
        const auto byId = CertificatesById(token);
        for (const std::string& id : kIds) {
            const auto found = byId.find(id);
            EXPECT_TRUE(found != byId.end() &&
                        std::any_of(found->second.begin(), found->second.end(),
                                    [](const std::string& subject) { return subject != "(none)"; }))
                << when << ": ID " << id << " has no certificate";
        }
    }

    // A run without kill, then exactly the renewed certificate under every ID. A kill from
    // outside may land inside SoftHSM2's own C_CreateObject, which writes an object file in
    // several steps and can leave a certificate object without subject or value; with
    // `partialAllowed` such objects are counted in `partialObjects` instead of failing.
    void ExpectNextRunCompletes(const std::string& when, bool partialAllowed = false) {
        const Run next = RunCli(Arguments(false));
        EXPECT_TRUE(next.exitCode == 0 || next.exitCode == 4)
            << when << ": " << next.exitCode << "\n"
            << next.out << next.err;
        std::string listing;
        auto byId = CertificatesById(token, &listing);
        for (auto& [id, subjects] : byId) {
            if (!partialAllowed) continue;
            partialObjects += std::erase(subjects, std::string("(none)"));
        }
        for (const std::string& id : kIds) {
            EXPECT_EQ(byId.count(id) != 0 ? byId.at(id) : std::vector<std::string>{},
                      std::vector<std::string>{"DN: CN=New " + id})
                << when << ": ID " << id << "\n"
                << listing << next.out << ReadFileText(Path("events.log"));
        }
        std::error_code error;
        EXPECT_TRUE(!std::filesystem::exists(Path("state/certrefresh"), error) ||
                    std::filesystem::is_empty(Path("state/certrefresh"), error))
            << when << ": a journal entry was left";
    }

    SoftHsmToken token;
    std::vector<X509Ptr> oldCertificates;
    std::vector<X509Ptr> newCertificates;
    size_t partialObjects = 0;
};

std::string Describe(size_t n, const std::vector<std::string>& calls) {
    return "killed after call " + std::to_string(n) + " (" +
           (n <= calls.size() ? calls[n - 1] : std::string("none")) + ")";
}

}  // namespace

TEST_F(CardInterruptTest, KilledAfterEachCallOfTheApplyStepNoKeyLosesItsCertificate) {
    const auto [applyStart, calls] = ApplyCalls();
    ASSERT_LT(applyStart, calls.size());
    ASSERT_NE(
        std::find(calls.begin() + static_cast<long>(applyStart), calls.end(), "C_DestroyObject"),
        calls.end());

    for (size_t n = applyStart + 1; n <= calls.size(); ++n) {
        const std::string when = Describe(n, calls);
        RestoreToken();
        const ProcessResult killed = RunLogged(false, n, Path("killed.log").string());
        EXPECT_EQ(killed.signal, SIGKILL) << when << killed.errors;
        ExpectEveryKeyCertified(when);
        ExpectNextRunCompletes(when);
        if (HasFailure()) break;
    }
}

// Killed from outside at random moments between the start and the end of a renewal.
TEST_F(CardInterruptTest, KilledAtRandomMomentsNoKeyLosesItsCertificate) {
    RestoreToken();
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult clean = RunLogged(false, 0, Path("clean.log").string());
    ASSERT_EQ(clean.exitCode, 0) << clean.errors;
    const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> delay(length.count() / 3, length.count());
    for (int round = 0; round < 6; ++round) {
        RestoreToken();
        std::vector<std::string> argv = {CERTREFRESH_CLI};
        const std::vector<std::string> arguments = Arguments(false);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        for (const std::string& entry : environment) {
            const size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        const long wait = delay(random);
        const SpawnedProcess child =
            SpawnWithInputPipe(argv, Path("random.out"), Path("random.err"), "certrefresh-cli");
        std::this_thread::sleep_for(std::chrono::microseconds(wait));
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.stdinPipe);
        const std::string when = "killed after " + std::to_string(wait) + " us";
        ExpectEveryKeyCertified(when);
        ExpectNextRunCompletes(when, true);
        if (HasFailure()) break;
    }
    RecordProperty("partial_objects_left_by_the_module", static_cast<int>(partialObjects));
}

// A token that keeps one certificate per ID: the old certificate is deleted first, saved in
// the journal. Killed after the delete, the next run writes it back and renews; killed
// after the new certificate was written, the next run only removes the journal entry.
TEST_F(CardInterruptTest, JournalSettlesAKillOnATokenWithOneCertificatePerId) {
    SetEnvironment("CERTREFRESH_FAULT_ONE_CERTIFICATE_PER_ID", "1");
    const auto [applyStart, calls] = ApplyCalls();
    const auto destroy =
        std::find(calls.begin() + static_cast<long>(applyStart), calls.end(), "C_DestroyObject");
    ASSERT_NE(destroy, calls.end());
    const size_t destroyCall = static_cast<size_t>(destroy - calls.begin()) + 1;
    const auto create = std::find(destroy, calls.end(), "C_CreateObject");
    ASSERT_NE(create, calls.end());
    const size_t createCall = static_cast<size_t>(create - calls.begin()) + 1;

    struct Case {
        size_t killAfter;
        const char* event;
    };
    const std::vector<Case> cases = {
        {destroyCall, "the old certificate was written back from the journal"},
        {createCall, "its journal entry was removed"},
    };
    for (const Case& killCase : cases) {
        const std::string when = Describe(killCase.killAfter, calls);
        RestoreToken();
        std::filesystem::remove(Path("events.log"));
        const ProcessResult killed = RunLogged(false, killCase.killAfter, Path("k.log").string());
        EXPECT_EQ(killed.signal, SIGKILL) << when;
        ASSERT_TRUE(std::filesystem::exists(Path("state/certrefresh"))) << when;
        size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Path("state/certrefresh"))) {
            ++entries;
            EXPECT_EQ(
                std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << entry.path();
        }
        EXPECT_EQ(entries, 1u) << when;
        ExpectNextRunCompletes(when);
        const std::vector<std::string> information = EventTexts("information");
        EXPECT_TRUE(std::any_of(information.begin(), information.end(),
                                [&](const std::string& text) {
                                    return text.find(killCase.event) != std::string::npos;
                                }))
            << when;
    }
}

// Both certificates on the card after an interrupted run: only the old one is deleted.
TEST_F(CardInterruptTest, BothCertificatesPresentOnlyTheOldOneIsDeleted) {
    RestoreToken();
    WriteDerFile(token.File("new01.der"), newCertificates[0].get());
    token.WriteObject(token.File("new01.der"), "cert", "01", "Key 01");

    const Run dry = RunCli(Arguments(true));
    EXPECT_TRUE(Contains(dry.out, "    Operation: delete\n")) << dry.out;

    const Run run = RunCli(Arguments(false));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "[done]    Delete old certificate: Key 01\n")) << run.out;
    EXPECT_FALSE(Contains(run.out, "Install new certificate: Key 01")) << run.out;
    const auto byId = CertificatesById(token);
    for (const std::string& id : kIds) {
        EXPECT_EQ(byId.at(id), std::vector<std::string>{"DN: CN=New " + id}) << id;
    }
}

// Two renewals of one token started at once: the second waits for the first, reads the
// token again and finds the renewed certificates. Every round ends with exactly one
// certificate, the renewed one, under each ID.
TEST_F(CardInterruptTest, TwoRenewalsAtOnceLeaveOneCertificatePerId) {
    for (const std::string& entry : environment) {
        const size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    std::vector<std::string> argv = {CERTREFRESH_CLI};
    const std::vector<std::string> arguments = Arguments(false);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    for (int round = 0; round < 4; ++round) {
        RestoreToken();
        std::vector<SpawnedProcess> runs;
        for (const char* name : {"a", "b"}) {
            runs.push_back(SpawnWithInputPipe(argv, Path(std::string(name) + ".out"),
                                              Path(std::string(name) + ".err"), "certrefresh-cli"));
        }
        std::vector<int> statuses;
        for (const SpawnedProcess& run : runs) {
            ::close(run.stdinPipe);
            int status = 0;
            ::waitpid(run.pid, &status, 0);
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        const std::string outputs = ReadFileText(Path("a.out")) + ReadFileText(Path("a.err")) +
                                    ReadFileText(Path("b.out")) + ReadFileText(Path("b.err"));
        // One renews; the other renews nothing, as it finds nothing left to renew.
        EXPECT_TRUE((statuses[0] == 0 && statuses[1] == 4) ||
                    (statuses[0] == 4 && statuses[1] == 0))
            << "round " << round << ": " << statuses[0] << " " << statuses[1] << "\n"
            << outputs;
        const auto byId = CertificatesById(token);
        for (const std::string& id : kIds) {
            EXPECT_EQ(byId.count(id) != 0 ? byId.at(id) : std::vector<std::string>{},
                      std::vector<std::string>{"DN: CN=New " + id})
                << "round " << round << ", ID " << id << "\n"
                << outputs;
        }
        if (HasFailure()) break;
    }
}

namespace {

// A journal line's value: "<name> <hex>" -> the bytes; empty when the line is missing.
std::string JournalField(const std::string& text, const std::string& name) {
    for (const std::string& line : Lines(text)) {
        if (line.rfind(name + " ", 0) != 0) continue;
        ByteString bytes;
        HexToBytes(line.substr(name.size() + 1), bytes);
        return std::string(bytes.begin(), bytes.end());
    }
    return {};
}

// The name the program gives the journal entry of one ID on the token the entry names.
std::string JournalName(const std::string& entry, const std::string& idHex) {
    ByteString id;
    HexToBytes(idHex, id);
    std::string key = JournalField(entry, "token-serial") + '\0' +
                      JournalField(entry, "token-label") + '\0' + std::string(id.begin(), id.end());
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return "card-" + BytesToHex(digest, sizeof digest) + ".journal";
}

// The entry with its "attribute <type> ..." line replaced by `line` (or added when absent).
std::string WithAttribute(const std::string& entry, unsigned long type, const std::string& line) {
    std::string result;
    bool replaced = false;
    for (const std::string& current : Lines(entry)) {
        if (current.rfind("attribute " + std::to_string(type) + " ", 0) == 0) {
            result += line + "\n";
            replaced = true;
        } else if (current == "end" && !replaced) {
            result += line + "\nend\n";
        } else {
            result += current + "\n";
        }
    }
    return result;
}

// What the folder holds: each name with its kind, owner, mode and, for files, content.
std::map<std::string, std::string> FolderSnapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> snapshot;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
        struct stat status {};
        ::lstat(item.path().c_str(), &status);
        std::string line = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid);
        if (S_ISREG(status.st_mode)) line += " " + ReadFileText(item.path());
        snapshot[item.path().filename().string()] = line;
    }
    struct stat status {};
    ::lstat(folder.c_str(), &status);
    snapshot["."] = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid);
    return snapshot;
}

}  // namespace

// Journals that another user planted or that hold what no renewal writes: a dry run writes
// to neither the token nor the folder, a renewal writes none of them back and nothing
// through a link, and every run ends. The unaltered entry is only told by the dry run.
TEST_F(CardInterruptTest, JournalsNotOfTheUserOrNotOfTheKeyAreNotUsed) {
    const std::optional<LocalUser> other = EnsureLocalUser("certrefresh-other");
    SetEnvironment("CERTREFRESH_FAULT_ONE_CERTIFICATE_PER_ID", "1");
    const auto [applyStart, calls] = ApplyCalls();
    const auto destroy =
        std::find(calls.begin() + static_cast<long>(applyStart), calls.end(), "C_DestroyObject");
    ASSERT_NE(destroy, calls.end());
    RestoreToken();
    const size_t destroyCall = static_cast<size_t>(destroy - calls.begin()) + 1;
    EXPECT_EQ(RunLogged(false, destroyCall, Path("k.log").string()).signal, SIGKILL);
    // The token as the kill left it: one ID without its certificate, its entry in the journal.
    const auto left = CertificatesById(token);
    const std::string victim = left.count("01") == 0 ? "01" : "02";
    const std::string spare = victim == "01" ? "02" : "01";
    const size_t victimIndex = victim == "01" ? 0 : 1;
    const size_t spareIndex = 1 - victimIndex;
    const std::filesystem::path journal = Path("state/certrefresh");
    std::vector<std::filesystem::path> entries;
    for (const auto& item : std::filesystem::directory_iterator(journal)) {
        entries.push_back(item.path());
    }
    ASSERT_EQ(entries.size(), 1u);
    const std::string genuine = ReadFileText(entries[0]);
    ASSERT_EQ(entries[0].filename().string(), JournalName(genuine, victim));
    const std::string victimName = JournalName(genuine, victim);
    const std::string spareName = JournalName(genuine, spare);
    std::filesystem::remove_all(Path("tokens-killed"));
    std::filesystem::copy(token.File("tokens"), Path("tokens-killed"),
                          std::filesystem::copy_options::recursive);
    const std::string bystander = "the victim's own file\n";

    const std::string spareCertificate =
        BytesToHex(CertificateDer(oldCertificates[spareIndex].get()));
    struct Case {
        std::string name;
        bool needsOtherUser;
        std::function<void()> plant;
        bool genuine = false;
    };
    auto plantEntry = [&](const std::string& name, const std::string& text) {
        WriteFile(journal / name, text);
        std::filesystem::permissions(journal / name, std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
    };
    const std::vector<Case> cases = {
        {"the entry as the kill left it", false, [&] { plantEntry(victimName, genuine); }, true},
        {"an entry of another user", true,
         [&] {
             plantEntry(victimName, genuine);
             ASSERT_EQ(::chown((journal / victimName).c_str(), other->uid, other->gid), 0);
         }},
        {"a folder others may write to", false,
         [&] {
             plantEntry(victimName, genuine);
             std::filesystem::permissions(journal, std::filesystem::perms::all);
         }},
        {"a folder of another user", true,
         [&] {
             plantEntry(victimName, genuine);
             ASSERT_EQ(::chown(journal.c_str(), other->uid, other->gid), 0);
         }},
        {"links under the entry names", true,
         [&] {
             WriteFile(Path("victim"), genuine);
             std::filesystem::create_symlink(Path("victim"), journal / victimName);
             WriteFile(Path("bystander"), bystander);
             std::filesystem::create_symlink(Path("bystander"), journal / spareName);
             ::lchown((journal / spareName).c_str(), other->uid, other->gid);
         }},
        {"a FIFO entry", false,
         [&] { ASSERT_EQ(::mkfifo((journal / victimName).c_str(), 0600), 0); }},
        {"a secret-key object", false,
         [&] {
             plantEntry(victimName,
                        WithAttribute(genuine, CKA_CLASS, "attribute 0 0400000000000000"));
         }},
        {"a certificate with a data object's attribute", false,
         [&] {
             plantEntry(victimName,
                        WithAttribute(genuine, CKA_APPLICATION, "attribute 16 6576696c"));
         }},
        {"a certificate of another key", false,
         [&] {
             plantEntry(victimName,
                        WithAttribute(genuine, CKA_VALUE, "attribute 17 " + spareCertificate));
         }},
        {"an entry for an ID that has a certificate", false,
         [&] { plantEntry(spareName, WithAttribute(genuine, CKA_ID, "attribute 258 " + spare)); }},
    };
    for (const Case& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        if (hostile.needsOtherUser && !other) {
            std::cout << "[  SKIPPED ] " << hostile.name
                      << ": no second local user can be made (not root)\n";
            continue;
        }
        std::filesystem::remove_all(token.File("tokens"));
        std::filesystem::copy(Path("tokens-killed"), token.File("tokens"),
                              std::filesystem::copy_options::recursive);
        std::filesystem::remove_all(Path("state"));
        std::filesystem::create_directories(journal);
        std::filesystem::permissions(journal, std::filesystem::perms::owner_all);
        std::filesystem::remove(Path("victim"));
        std::filesystem::remove(Path("bystander"));
        hostile.plant();
        if (HasFatalFailure()) return;

        const std::string tokenBefore = token.ListObjects();
        const auto folderBefore = FolderSnapshot(journal);
        const Run dry = RunCli(Arguments(true));
        EXPECT_EQ(dry.exitCode, 0) << dry.out << dry.err;
        EXPECT_EQ(token.ListObjects(), tokenBefore) << "the dry run wrote to the token";
        EXPECT_EQ(FolderSnapshot(journal), folderBefore) << "the dry run changed the journal";
        if (hostile.genuine) {
            EXPECT_TRUE(Contains(dry.err, "waits in " + (journal / victimName).string()))
                << dry.err;
            continue;
        }
        if (hostile.name != "an entry for an ID that has a certificate") {
            EXPECT_TRUE(Contains(dry.err, "is not used")) << dry.err;
        }

        const Run run = RunCli(Arguments(false));
        EXPECT_NE(run.exitCode, -1);
        const auto byId = CertificatesById(token);
        for (const auto& [id, subjects] : byId) {
            for (const std::string& subject : subjects) {
                EXPECT_NE(subject, "DN: CN=Old " + victim) << "written back under " << id;
                if (id == victim) {
                    EXPECT_NE(subject, "DN: CN=Old " + spare) << run.err;
                }
            }
        }
        if (std::filesystem::exists(Path("victim"))) {
            EXPECT_EQ(ReadFileText(Path("victim")), genuine);
            EXPECT_EQ(ReadFileText(Path("bystander")), bystander) << "written through a link";
        }
    }
}
