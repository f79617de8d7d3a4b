// Files made to block, exhaust memory or hold the program in key derivation: FIFOs and
// devices named as inputs, oversized secret files, PKCS#12 files with huge iteration
// counts. Each is refused at once with its message; ordinary files keep working.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "HostileTestKit.h"
#include "certs/Fingerprint.h"
#include "platform/InputFile.h"
#include "stores/Pkcs12File.h"
#include "stores/Pkcs12Iterations.h"
#include "stores/Pkcs12Password.h"

using namespace TestSupport;

namespace {

class HostileFileTest : public HostileCliTest {
  protected:
    HostileFileTest() : key(GetTestKey(KeyType::Rsa2048, 96)) {
        TestAuthority authority = AcceptedAuthority();
        oldCertificate = IssueUserCertificate(authority, key, "Hostile File", 300, 20);
        newCertificate = IssueUserCertificate(authority, key, "Hostile File", 1, 700);
        WriteCertificateZip(Path("renewed.zip"), {newCertificate.get()});
        WriteFile(Path("password.txt"), std::string("s3cret\n"));
    }

    std::filesystem::path Fifo(const std::string& name) {
        const std::filesystem::path path = Path(name);
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    // A PKCS#12 file made by the openssl command with the password "s3cret".
    std::filesystem::path OpensslPfx(const std::string& name,
                                     const std::vector<std::string>& options = {}) {
        TempDir work("certrefresh-hostile-p12");
        WritePrivateKeyPemFile(work / "key.pem", key);
        WritePemFile(work / "cert.pem", oldCertificate.get());
        std::vector<std::string> arguments = {"pkcs12",   "-export",
                                              "-in",      (work / "cert.pem").string(),
                                              "-inkey",   (work / "key.pem").string(),
                                              "-out",     Path(name).string(),
                                              "-passout", "pass:s3cret"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const ProcessResult made = RunOpenssl(arguments);
        EXPECT_EQ(made.exitCode, 0) << made.errors;
        return Path(name);
    }

    Run Renew(const std::filesystem::path& pfx) {
        return RunBounded({"--pfx", pfx.string(), "--password-file", Path("password.txt").string(),
                           "--zip", Path("renewed.zip").string(), "--dry-run"});
    }

    EVP_PKEY* key;
    X509Ptr oldCertificate;
    X509Ptr newCertificate;
};

struct RefusedInput {
    const char* name;
    std::vector<std::string> arguments;  // {PFX} stands for a good PFX file
    int exitCode;
    std::string err;  // the whole error output, or its start when it ends in "..."
};

}  // namespace

// Inputs that would block or read without end are refused at once, naming the reason.
TEST_F(HostileFileTest, InputsThatWouldBlockOrNeverEndAreRefused) {
    const std::string pfx = OpensslPfx("user.p12").string();
    const std::string fifo = Fifo("fifo").string();
    std::string big(64 * 1024 + 1, 'x');
    big[6] = '\n';
    WriteFile(Path("big.txt"), big);
    const RefusedInput cases[] = {
        {"a FIFO as the PFX file",
         {"--pfx", fifo},
         1,
         "error: Failed to open the PFX file! (" + fifo + ")\n"},
        {"a device as the PFX file",
         {"--pfx", "/dev/zero"},
         1,
         "error: Failed to open the PFX file! (/dev/zero)\n"},
        {"a FIFO as the archive",
         {"--pfx", pfx, "--password-file", Path("password.txt").string(), "--zip", fifo},
         1,
         "error: The file is bad. (" + fifo + ")\n"},
        {"a device as the password file",
         {"--pfx", pfx, "--password-file", "/dev/zero"},
         2,
         "certrefresh-cli: cannot read /dev/zero: a character device, not a regular file\n..."},
        {"a password file over 64 KiB",
         {"--pfx", pfx, "--password-file", Path("big.txt").string()},
         2,
         "certrefresh-cli: cannot read " + Path("big.txt").string() +
             ": larger than 65536 bytes\n..."},
        {"a PIN file that is a device",
         {"--store", "card", "--module", "/nonexistent.so", "--pin-file", "/dev/urandom"},
         2,
         "certrefresh-cli: cannot read /dev/urandom: a character device, not a regular file\n..."},
    };
    for (const RefusedInput& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = RunBounded(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.err.ends_with("...")) {
            EXPECT_EQ(run.err.substr(0, c.err.size() - 3), c.err.substr(0, c.err.size() - 3));
        } else {
            EXPECT_EQ(run.err, c.err);
        }
    }
    // Both the PFX reading and the archive reading name the file and the reason.
    EXPECT_EQ(
        EventsStartingWith("error", "Cannot open " + fifo + ": a pipe, not a regular file").size(),
        2u)
        << ReadFileText(Path("events.log"));
}

// A secret may come through a pipe; a FIFO nobody writes to reads as empty instead of
// blocking, and a password file of exactly 64 KiB is still read.
TEST_F(HostileFileTest, SecretFilesMayBePipesAndUpTo64KiB) {
    const std::filesystem::path pfx = OpensslPfx("user.p12");
    const std::filesystem::path fifo = Fifo("secret");
    const Run unwritten = RunBounded({"--pfx", pfx.string(), "--password-file", fifo.string()});
    EXPECT_EQ(unwritten.exitCode, 1);
    EXPECT_EQ(unwritten.err, "error: Incorrect password!\nerror: The password in " + fifo.string() +
                                 " does not open " + pfx.string() + ".\n");

    std::string exactly = "s3cret\n";
    exactly.resize(64 * 1024, '#');
    WriteFile(Path("password.txt"), exactly);
    const Run run = Renew(pfx);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, GetCertificateFingerprint(newCertificate.get()))) << run.out;
}

struct IterationCase {
    const char* name;
    IterationSite site;
    std::uint64_t count;
};

// Iteration counts above ten million are refused before any key is derived: a parse
// failure with an event that names the count. Without the limit each of these holds the
// run for minutes.
TEST_F(HostileFileTest, IterationCountsAboveTheLimitAreRefused) {
    const std::filesystem::path base = OpensslPfx("base.p12", {"-iter", "2048"});
    const IterationCase cases[] = {
        {"MAC just above the limit", IterationSite::Mac, 10'000'001},
        {"MAC of 2^31-1", IterationSite::Mac, 2'147'483'647},
        {"certificate safe", IterationSite::CertificateSafe, 10'000'001},
        {"key bag", IterationSite::KeyBag, 200'000'000},
    };
    int index = 0;
    for (const IterationCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Path("events.log"));
        const std::filesystem::path file = Path("hostile" + std::to_string(index++) + ".p12");
        RewriteIterationCount(base, file, c.site, c.count, "s3cret");

        const Run run = Renew(file);

        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "error: Failed to parse the PFX file! (" + file.string() + ")\n");
        EXPECT_EQ(EventTexts("error"),
                  std::vector<std::string>{"PKCS#12 iteration count " + std::to_string(c.count) +
                                           " is above the limit of 10000000!"});
    }
}

// The limit's boundary, without deriving anything: ten million is taken, one more is not.
TEST_F(HostileFileTest, TheLimitIsTenMillion) {
    const std::filesystem::path base = OpensslPfx("base.p12", {"-iter", "2048"});
    for (const IterationSite site :
         {IterationSite::Mac, IterationSite::CertificateSafe, IterationSite::KeyBag}) {
        for (const std::uint64_t count : {std::uint64_t{10'000'000}, std::uint64_t{10'000'001}}) {
            SCOPED_TRACE(std::to_string(count));
            RewriteIterationCount(base, Path("boundary.p12"), site, count, "s3cret");
            const Pkcs12ReadResult read = ReadPkcs12File(Path("boundary.p12").string());
            if (count <= kMaxPkcs12Iterations) {
                EXPECT_EQ(read.status, Pkcs12ReadStatus::Ok);
            } else {
                EXPECT_EQ(read.status, Pkcs12ReadStatus::TooManyIterations);
                EXPECT_EQ(read.iterationCount, count);
            }
        }
    }
    // A key bag inside an encrypted safe is only seen once the password has decrypted the
    // safe, so the parse checks every key bag itself before deriving its key: decoded here
    // without the reading's early check, the parse refuses the bag on its own.
    RewriteIterationCount(base, Path("keybag.p12"), IterationSite::KeyBag, 10'000'001, "s3cret");
    const std::string der = ReadFileText(Path("keybag.p12"));
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    const Pkcs12Ptr container(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(container);
    const Pkcs12Password password(SecretString("s3cret"));
    const auto form = FindPkcs12PasswordForm(container.get(), password);
    ASSERT_TRUE(form);
    Pkcs12Content content;
    std::optional<std::uint64_t> refused;
    EXPECT_FALSE(
        ParsePkcs12(container.get(), Pkcs12PasswordBytes(*form, password), content, &refused));
    EXPECT_EQ(refused, std::optional<std::uint64_t>(10'000'001));
}

// Files as Windows, OpenSSL and NSS write them (2,000 to 600,000 rounds) still open.
TEST_F(HostileFileTest, OrdinaryIterationCountsKeepWorking) {
    const struct {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {
        {"legacy algorithms, 2,000 rounds, SHA-1 MAC",
         {"-legacy", "-iter", "2000", "-macalg", "sha1"}},
        {"OpenSSL's defaults (2,048 rounds)", {}},
        {"600,000 rounds", {"-iter", "600000"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = Renew(OpensslPfx("ordinary" + std::to_string(index++) + ".p12", c.options));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(Contains(run.out, GetCertificateFingerprint(newCertificate.get()))) << run.out;
    }

    // Exported by NSS's pk12util with its own defaults.
    CertutilDatabase database(Path("nss"));
    database.ImportWithKey("user", key, oldCertificate.get());
    const ProcessResult exported =
        RunProcess({"pk12util", "-o", Path("nss.p12").string(), "-n", "user", "-d", database.Spec(),
                    "-W", "s3cret", "-K", ""});
    ASSERT_EQ(exported.exitCode, 0) << exported.output << exported.errors;
    const Run run = Renew(Path("nss.p12"));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, GetCertificateFingerprint(newCertificate.get()))) << run.out;
}

namespace {

// An archive written by tests/support/hostile_zip.py.
std::filesystem::path HostileZip(const std::filesystem::path& path, const std::string& kind,
                                 int entries) {
    const ProcessResult made = RunProcess(
        {SystemPython(), std::string(CERTREFRESH_SOURCE_DIR) + "/tests/support/hostile_zip.py",
         kind, path.string(), std::to_string(entries)});
    EXPECT_EQ(made.exitCode, 0) << made.errors;
    return path;
}

}  // namespace

// Archives whose work would grow far beyond their size: entries that share one member's
// data are skipped, too many entries refuse the archive, and reading stops at 64 MiB
// inflated in all; each case leaves one summary event that names the limit.
TEST_F(HostileFileTest, ArchiveTotalsAreBounded) {
    const std::filesystem::path pfx = OpensslPfx("user.p12");
    auto renewFrom = [&](const std::filesystem::path& zip) {
        return RunBounded({"--pfx", pfx.string(), "--password-file", Path("password.txt").string(),
                           "--zip", zip.string(), "--dry-run"});
    };

    // 20,000 entries that each inflate the same member to 1 MiB: 20 GB of work otherwise.
    const Run overlapping = renewFrom(HostileZip(Path("overlap.zip"), "overlap", 20000));
    EXPECT_EQ(overlapping.exitCode, 4) << overlapping.err;
    const std::vector<std::string> skipped =
        EventsStartingWith("warning", "ZIP entry skipped: its data overlaps another entry's");
    ASSERT_EQ(skipped.size(), 6u) << ReadFileText(Path("events.log"));
    EXPECT_TRUE(Contains(skipped.back(), "(19,994 more skipped)")) << skipped.back();

    const Run crowded = renewFrom(HostileZip(Path("crowded.zip"), "tiny", 100001));
    EXPECT_EQ(crowded.exitCode, 1) << crowded.err;
    EXPECT_EQ(crowded.err, "error: The file is bad. (" + Path("crowded.zip").string() + ")\n");
    EXPECT_EQ(EventsStartingWith("error", "ZIP archive " + Path("crowded.zip").string() +
                                              " refused: more than 100,000 entries (100,001)")
                  .size(),
              1u)
        << ReadFileText(Path("events.log"));

    const Run large = renewFrom(HostileZip(Path("large.zip"), "distinct", 70));
    EXPECT_EQ(large.exitCode, 4) << large.err;
    EXPECT_EQ(EventsStartingWith("warning",
                                 "ZIP archive read only in part: its entries inflate to "
                                 "more than the 64 MiB limit")
                  .size(),
              1u)
        << ReadFileText(Path("events.log"));
}

// Files named in the environment are opened like the other inputs: the event log's copy only
// into a regular file (otherwise one line on standard error, and the run goes on), the extra
// trust anchors only from a regular file of at most 16 MiB.
TEST_F(HostileFileTest, EnvironmentFilesNeitherBlockNorFlood) {
    const std::filesystem::path pfx = OpensslPfx("user.p12");
    const std::string fifo = Fifo("fifo").string();

    SetEnvironment("CERTREFRESH_EVENT_LOG", fifo);
    const Run logged = Renew(pfx);
    EXPECT_EQ(logged.exitCode, 0) << logged.err;
    EXPECT_TRUE(Contains(logged.err, "certrefresh-cli: CERTREFRESH_EVENT_LOG " + fifo + ": "))
        << logged.err;
    EXPECT_TRUE(Contains(logged.err, "; events go to the system log only\n")) << logged.err;
    SetEnvironment("CERTREFRESH_EVENT_LOG", Path("events.log").string());

    for (const std::string& anchors : {std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(anchors);
        SetEnvironment("CERTREFRESH_CA_FILE", anchors);
        const Run run = RunBounded(
            {"--pfx", pfx.string(), "--password-file", Path("password.txt").string(), "--dry-run"});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_TRUE(Contains(run.err, anchors + ": a ")) << run.err;
        EXPECT_TRUE(Contains(run.err, ", not a regular file")) << run.err;
    }
}

// Answers on standard input are lines of at most 64 KiB: a longer one is refused with a
// message instead of being read into memory to its end.
TEST_F(HostileFileTest, StandardInputAnswersAreBounded) {
    const std::filesystem::path pfx = OpensslPfx("user.p12");
    const std::string flood(200 * 1024, 'y');
    const std::vector<std::vector<std::string>> questions = {
        {"--pfx", pfx.string(), "--zip", Path("renewed.zip").string(), "--dry-run"},  // password
        {"--pfx", pfx.string(), "--password-file", Path("password.txt").string(), "--zip",
         Path("renewed.zip").string()},  // y/N
    };
    for (const std::vector<std::string>& arguments : questions) {
        const Run run = RunBounded(arguments, flood + "\n");
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_TRUE(Contains(run.err, "error: The answer is longer than 64 KiB and was refused.\n"))
            << run.err.substr(0, 2000);
    }
}

// A secret from a pipe whose writer neither writes nor closes it is waited for a bounded
// time (30 s in the programs), then refused with the file's name.
TEST_F(HostileFileTest, ASilentPipeIsNotWaitedForEver) {
    const std::string fifo = Fifo("silent").string();
    // Holding the FIFO open for reading and writing keeps a writer that never writes.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::string> secret = ReadInputFile(
        fifo, InputKind::RegularFileOrPipe, 64 * 1024, error, std::chrono::milliseconds(300));
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(writer);
    EXPECT_FALSE(secret);
    EXPECT_EQ(error, fifo + ": nothing more came within 300 ms");
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(kMaxInputWait, std::chrono::seconds(30));
}
