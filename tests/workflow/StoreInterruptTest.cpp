// The NSS database and the PKCS#12 file when a run is stopped while it writes: a database
// left with a hot SQLite journal is rolled back and read by the next dry run and check, and
// SIGTERM at any moment of a PFX renewal leaves no temporary file beside the file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "support/BackgroundProcess.h"

using namespace TestSupport;

namespace {

class StoreInterruptTest : public RenewedKeyTest {
  protected:
    StoreInterruptTest() : RenewedKeyTest(97, "Stopped User") {}

    // Starts certrefresh-cli with these arguments and the test's environment, and after
    // `wait` sends it `signal`; the status as waitpid gives it.
    int RunAndSignal(const std::vector<std::string>& arguments, std::chrono::microseconds wait,
                     int signal) {
        for (const std::string& entry : environment) {
            const size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        std::vector<std::string> argv = {CERTREFRESH_CLI};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const SpawnedProcess child =
            SpawnWithInputPipe(argv, Path("signalled.out"), Path("signalled.err"), "cli");
        std::this_thread::sleep_for(wait);
        ::kill(child.pid, signal);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.stdinPipe);
        return status;
    }
};

// A writer of the database killed in the middle of a transaction, as a renewal killed
// while it writes leaves it: the journal stays beside cert9.db, and a read-only open
// fails until a read-write open rolls the transaction back.
void KillWriterMidTransaction(const std::filesystem::path& folder) {
    // A transaction bigger than the page cache spills to the database file, so that the
    // journal is synced with its header first: a hot journal, as SQLite calls it.
    const std::string script = R"(
import os, signal, sqlite3, sys
db = sqlite3.connect(os.path.join(sys.argv[1], 'cert9.db'), isolation_level=None)
db.execute('PRAGMA cache_size=1')
db.execute('BEGIN IMMEDIATE')
db.execute('UPDATE nssPublic SET id = id')
db.execute('CREATE TABLE spill (x BLOB)')
db.executemany('INSERT INTO spill VALUES (?)', [(os.urandom(4000),) for i in range(200)])
os.kill(os.getpid(), signal.SIGKILL)
)";
    RunProcess({"/usr/bin/python3", "-c", script, folder.string()});
}

// A journal whose header was written: one that readers must not ignore.
bool HotJournalLeft(const std::filesystem::path& journal) {
    const std::string bytes = ReadFileText(journal);
    return !bytes.empty() && bytes[0] != '\0';
}

}  // namespace

TEST_F(StoreInterruptTest, DatabaseLeftMidWriteIsReadByTheNextDryRunAndCheck) {
    CertutilDatabase database(Path("nssdb"));
    database.ImportWithKey("stopped user", key, oldCertificate.get());
    const std::filesystem::path journal = Path("nssdb") / "cert9.db-journal";
    // The transaction may end before it spilled a page; tried until a journal is left.
    for (int attempt = 0; attempt < 20 && !HotJournalLeft(journal); ++attempt) {
        KillWriterMidTransaction(Path("nssdb"));
    }
    ASSERT_TRUE(HotJournalLeft(journal));

    const Run dryRun = RunCli({"--nssdb", database.directory().string(), "--zip",
                               Path("renewed.zip").string(), "--dry-run"});
    EXPECT_EQ(dryRun.exitCode, 0) << dryRun.out << dryRun.err;
    EXPECT_TRUE(Contains(dryRun.out, "Stopped User")) << dryRun.out;
    const std::vector<std::string> information = EventTexts("information");
    EXPECT_TRUE(std::any_of(information.begin(), information.end(), [](const std::string& text) {
        return Contains(text, "an interrupted change was rolled back");
    }));
    EXPECT_FALSE(std::filesystem::exists(journal));

    // Left again, now for the check alone.
    for (int attempt = 0; attempt < 20 && !HotJournalLeft(journal); ++attempt) {
        KillWriterMidTransaction(Path("nssdb"));
    }
    ASSERT_TRUE(HotJournalLeft(journal));
    const Run check = RunCli({"--check", "--nssdb", database.directory().string(), "--zip",
                              Path("renewed.zip").string()});
    EXPECT_EQ(check.exitCode, 5) << check.out << check.err;
    EXPECT_FALSE(Contains(check.out, "not checked")) << check.out;
    EXPECT_EQ(database.Fingerprints().count(GetCertificateFingerprint(oldCertificate.get())), 1u);
}

// SIGTERM at random moments of a PFX renewal: the run stops cleanly and never leaves its
// temporary file beside the file; one left by a killed run is removed by the next writer.
TEST_F(StoreInterruptTest, SigtermDuringAPfxRenewalLeavesNoTemporaryFile) {
    const std::filesystem::path pfx = Path("pfx") / "user.p12";
    std::filesystem::create_directories(pfx.parent_path());
    WritePkcs12WithOpenssl(pfx, key, oldCertificate.get(), std::string("s3cret"), true);
    WriteFile(Path("password.txt"), std::string("s3cret\n"));
    const std::vector<std::string> arguments = {"--pfx",
                                                pfx.string(),
                                                "--password-file",
                                                Path("password.txt").string(),
                                                "--zip",
                                                Path("renewed.zip").string(),
                                                "--yes"};
    const auto started = std::chrono::steady_clock::now();
    const Run clean = RunCli(arguments);
    ASSERT_EQ(clean.exitCode, 0) << clean.out << clean.err;
    const long length = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();

    auto leftOver = [&pfx] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(pfx.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name != "user.p12" && name.rfind("user_", 0) != 0) names.push_back(name);
        }
        return names;
    };
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> delay(0, length);
    int stoppedBySignal = 0;
    for (int round = 0; round < 12; ++round) {
        for (const auto& entry : std::filesystem::directory_iterator(pfx.parent_path())) {
            if (entry.path() != pfx) std::filesystem::remove(entry.path());
        }
        const long wait = delay(random);
        const int status = RunAndSignal(arguments, std::chrono::microseconds(wait), SIGTERM);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ++stoppedBySignal;
        EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGTERM : WEXITSTATUS(status) == 0)
            << "after " << wait << " us: status " << status;
        EXPECT_EQ(leftOver(), std::vector<std::string>{}) << "after " << wait << " us";
    }
    RecordProperty("stopped_by_signal", stoppedBySignal);

    // What a SIGKILL between creating and renaming leaves: removed by the next run that
    // writes there. The renewed file of the last round goes first, or the next run finds its
    // renewal already there and writes nothing.
    for (const auto& entry : std::filesystem::directory_iterator(pfx.parent_path())) {
        if (entry.path() != pfx) std::filesystem::remove(entry.path());
    }
    const std::filesystem::path left = pfx.parent_path() / ".certrefresh-999999999-AbC123";
    WriteFile(left, std::string("half"));
    const std::filesystem::path alive =
        pfx.parent_path() / (".certrefresh-" + std::to_string(::getpid()) + "-AbC123");
    WriteFile(alive, std::string("being written"));
    const Run next = RunCli(arguments);
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(alive)) << "a running writer's file must stay";
}

// SIGTERM while the password is asked: the question ends as cancelled, the run writes its
// end event with the reason and the program ends by the signal.
TEST_F(StoreInterruptTest, SigtermAtThePasswordQuestionWritesTheRunsEnd) {
    const std::filesystem::path pfx = Path("asked.p12");
    WritePkcs12WithOpenssl(pfx, key, oldCertificate.get(), std::string("s3cret"), true);
    for (const std::string& entry : environment) {
        const size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    const SpawnedProcess child = SpawnWithInputPipe(
        {CERTREFRESH_CLI, "--pfx", pfx.string(), "--zip", Path("renewed.zip").string(), "--yes"},
        Path("asked.out"), Path("asked.err"), "cli");
    // Until the question is out (the input pipe stays open, so it waits there).
    for (int i = 0; i < 200 && !Contains(ReadFileText(Path("asked.err")), ":"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.stdinPipe);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const std::vector<std::string> information = EventTexts("information");
    EXPECT_NE(std::find(information.begin(), information.end(),
                        "Renewal run ended: stopped by the signal SIGTERM"),
              information.end())
        << ReadFileText(Path("events.log"));
}
