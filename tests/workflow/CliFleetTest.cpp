#include <openssl/x509.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include "CliTestKit.h"
#include "support/BackgroundProcess.h"
#include "support/LocalUser.h"

using namespace TestSupport;

namespace {

namespace fs = std::filesystem;

// The second account of the fleet tests: a colleague writing into the same folders.
constexpr const char* kOtherUser = "certrefresh-peer";

// Renames fresh symbolic links to `victim` over `target` until its input ends (at most a
// minute), as another user of a shared folder might.
constexpr const char* kLinkSwapper = R"(
import os, sys, threading, time
folder, target, victim = sys.argv[1], sys.argv[2], sys.argv[3]
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
open(os.path.join(folder, "swapper-ready"), "w").close()
end = time.monotonic() + 60
n = 0
while not stop.is_set() and time.monotonic() < end:
    link = os.path.join(folder, "swap-%d" % (n % 4))
    n += 1
    try:
        os.symlink(victim, link)
        os.rename(link, target)
    except OSError:
        pass
)";

mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

double NotAfterTime(X509* certificate) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &tm), 1);
    return static_cast<double>(timegm(&tm));
}

std::string SourceFile(const std::string& relative) {
    return std::string(CERTREFRESH_SOURCE_DIR) + "/" + relative;
}

// A sample of the exposition format as prometheus_client read it.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// The samples of textfile-collector files read together, or a failure naming the series
// that more than one file holds.
std::vector<Sample> ParseTextFiles(const std::vector<fs::path>& files) {
    std::vector<std::string> argv = {SystemPython(), SourceFile("tests/support/check_output.py"),
                                     "prometheus"};
    for (const fs::path& file : files) argv.push_back(file.string());
    const ProcessResult parsed = RunProcess(argv);
    EXPECT_EQ(parsed.exitCode, 0) << parsed.output << parsed.errors;
    rapidjson::Document document;
    document.Parse(parsed.output.c_str());
    std::vector<Sample> samples;
    if (!document.IsArray()) return samples;
    for (const auto& entry : document.GetArray()) {
        Sample sample{entry["name"].GetString(), {}, entry["value"].GetDouble()};
        for (const auto& label : entry["labels"].GetObject()) {
            sample.labels[label.name.GetString()] = label.value.GetString();
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

// `promtool check metrics` finds nothing to say about the file.
void ExpectPromtoolClean(const fs::path& file) {
    ProcessOptions options;
    options.input = ReadFileText(file);
    const ProcessResult result = RunProcess({"promtool", "check", "metrics"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors << options.input;
    EXPECT_EQ(result.output + result.errors, "") << options.input;
}

// PFX files without a password: one fine for a long time, one whose renewal waits in the
// ZIP file `renewed.zip`.
class CliFleetTest : public CliTest {
  protected:
    CliFleetTest() : authority(AcceptedAuthority()) {
        SetEnvironment("CERTREFRESH_PKCS11_MODULE", "/nonexistent/module.so");
        // The other user reaches the shared folders below this one.
        fs::permissions(folder.path(), fs::perms(0755));
        EVP_PKEY* fineKey = GetTestKey(KeyType::EcP256, 170);
        fine = IssueUserCertificate(authority, fineKey, "Fleet Fine", 10, 400);
        WritePkcs12WithOpenssl(Path("fine.p12"), fineKey, fine.get(), "");
        EVP_PKEY* waitingKey = GetTestKey(KeyType::EcP256, 171);
        waiting = IssueUserCertificate(authority, waitingKey, "Fleet Waiting", 300, 12);
        WritePkcs12WithOpenssl(Path("waiting.p12"), waitingKey, waiting.get(), "");
        X509Ptr renewal = IssueUserCertificate(authority, waitingKey, "Fleet Waiting", 1, 700);
        WriteCertificateZip(Path("renewed.zip"), {renewal.get()});
        fs::permissions(Path("renewed.zip"), fs::perms(0644));
    }

    TestAuthority authority;
    X509Ptr fine, waiting;
};

}  // namespace

// In a shared metrics folder without the sticky bit another user renames links to one of the
// writer's private files over the output, again and again, while the check writes it. The
// private file keeps its mode and content: nothing is done through the output's name after
// the file is in place, and another user's link is never followed.
TEST_F(CliFleetTest, LinksSwappedOverTheOutputChangeNoOtherFile) {
    const std::optional<LocalUser> other = EnsureLocalUser(kOtherUser);
    if (!other) GTEST_SKIP() << "a second local user needs root";
    const fs::path shared = Path("textfile");
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(0777));
    const fs::path victim = Path("private.p12");
    WriteFile(victim, std::string("secret"));
    fs::permissions(victim, fs::perms(0600));
    const fs::path target = shared / "certrefresh.prom";
    fs::create_directory(Path("swapper"));

    {
        const BackgroundProcess swapper(
            other->RunAs({SystemPython(), "-c", kLinkSwapper, shared.string(), target.string(),
                          victim.string()}),
            Path("swapper"), shared / "swapper-ready", std::chrono::seconds(30));
        // Bounded by time, not by runs: the machine may be busy.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        int runs = 0;
        while (runs < 3 || std::chrono::steady_clock::now() < end) {
            const Run run =
                RunCli({"--check", "--format", "prometheus", "--output", target.string()});
            ++runs;
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 3) << run.err;
            ASSERT_EQ(ModeOf(victim), 0600u) << "after run " << runs;
        }
    }
    EXPECT_EQ(ReadFileText(victim), "secret");
}

// Two users of one machine write their files into one textfile-collector folder: read
// together, no series appears twice, every series names its user, and promtool finds
// nothing to say. The expiry is the certificate's notAfter as Unix time.
TEST_F(CliFleetTest, TwoUsersFilesInOneFolderNeverHoldTheSameSeries) {
    const std::optional<LocalUser> other = EnsureLocalUser(kOtherUser);
    if (!other) GTEST_SKIP() << "a second local user needs root";
    const fs::path textfiles = Path("textfile");
    fs::create_directory(textfiles);
    fs::permissions(textfiles, fs::perms(0777));
    const fs::path otherHome = Path("peer-home");
    fs::create_directory(otherHome);
    fs::copy_file(Path("fine.p12"), otherHome / "fine.p12");
    for (const fs::path& path : {otherHome, otherHome / "fine.p12"}) {
        ASSERT_EQ(::chown(path.c_str(), other->uid, other->gid), 0);
    }

    const Run mine = RunCli({"--check", "--zip", "renewed.zip", "--pfx", "fine.p12", "--pfx",
                             "waiting.p12", "--format", "prometheus", "--output",
                             (textfiles / "certrefresh-root.prom").string()});
    EXPECT_EQ(mine.exitCode, 5) << mine.err;
    // The same certificate file checked by the other user, under the same name.
    const std::vector<std::string> saved = environment;
    SetEnvironment("HOME", otherHome.string());
    SetEnvironment("CERTREFRESH_EVENT_LOG", (otherHome / "events.log").string());
    const Run theirs = RunCliThrough(
        other->RunAs({"env", "--chdir=" + otherHome.string()}),
        {"--check", "--zip", Path("renewed.zip").string(), "--pfx", "fine.p12", "--format",
         "prometheus", "--output", (textfiles / "certrefresh-peer.prom").string()},
        "");
    environment = saved;
    EXPECT_EQ(theirs.exitCode, 0) << theirs.err;

    const std::vector<fs::path> files = {textfiles / "certrefresh-root.prom",
                                         textfiles / "certrefresh-peer.prom"};
    for (const fs::path& file : files) ExpectPromtoolClean(file);
    const std::vector<Sample> samples = ParseTextFiles(files);
    std::map<std::string, size_t> perUser;
    for (const Sample& sample : samples) {
        ASSERT_EQ(sample.labels.count("user"), 1u) << sample.name;
        ++perUser[sample.labels.at("user")];
        if (sample.name == "certrefresh_certificate_expiry_timestamp_seconds") {
            EXPECT_EQ(sample.labels.at("issuer"), "Ardenta Issuing CA 03");
            const X509Ptr& certificate =
                sample.labels.at("subject") == "Fleet Fine" ? fine : waiting;
            EXPECT_EQ(sample.value, NotAfterTime(certificate.get())) << sample.labels.at("subject");
        }
        if (sample.name == "certrefresh_check_last_run_timestamp_seconds") {
            EXPECT_NEAR(sample.value, static_cast<double>(std::time(nullptr)), 600.0);
        }
    }
    // Per user: the check's three series, and three per certificate (expiry, renewal
    // waiting, renewal refused).
    EXPECT_EQ(perUser["root"], 3u + 3u * 2u);
    EXPECT_EQ(perUser[kOtherUser], 3u + 3u * 1u);
}

// The repository cannot be reached: the check stops (status 1, success 0) but the expiry of
// every certificate read is still written; whether a renewal waits is not known, so that
// series is left out.
TEST_F(CliFleetTest, ExpiryIsWrittenWhenTheLookupFails) {
    const Run run = RunCli({"--check", "--pfx", "fine.p12", "--pfx", "waiting.p12", "--format",
                            "prometheus", "--output", Path("metrics.prom").string()});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    ExpectPromtoolClean(Path("metrics.prom"));
    std::map<std::string, double> expiry;
    std::map<std::string, double> checks;
    for (const Sample& sample : ParseTextFiles({Path("metrics.prom")})) {
        EXPECT_NE(sample.name, "certrefresh_certificate_renewal_waiting");
        if (sample.name == "certrefresh_certificate_expiry_timestamp_seconds") {
            expiry[sample.labels.at("subject")] = sample.value;
        } else {
            checks[sample.name] = sample.value;
        }
    }
    EXPECT_EQ(expiry["Fleet Fine"], NotAfterTime(fine.get()));
    EXPECT_EQ(expiry["Fleet Waiting"], NotAfterTime(waiting.get()));
    EXPECT_EQ(checks["certrefresh_check_success"], 0.0);
}

// 7: a store that was named could not be checked (a renewal waiting still wins); 3: the
// output could not be written.
TEST_F(CliFleetTest, StatusesForAStoreNotCheckedAndAFailedWrite) {
    WriteFile(Path("not-a-pfx.p12"), std::string("this is no PKCS#12 file"));
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {{"--pfx", "fine.p12", "--pfx", "not-a-pfx.p12"}, 7},
        {{"--pfx", "waiting.p12", "--pfx", "not-a-pfx.p12"}, 5},
        {{"--pfx", "fine.p12", "--pfx", "missing.p12"}, 7},
        {{"--pfx", "fine.p12", "--format", "prometheus", "--output",
          Path("no-such-folder/metrics.prom").string()},
         3},
        {{"--pfx", "fine.p12", "--output", "-"}, 0},
    };
    for (const Case& test : cases) {
        std::vector<std::string> arguments = {"--check", "--zip", "renewed.zip"};
        arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
        const Run run = RunCli(arguments);
        EXPECT_EQ(run.exitCode, test.status) << test.arguments.back() << ": " << run.err;
        if (test.status == 3) {
            EXPECT_TRUE(Contains(run.err, "no-such-folder/metrics.prom: No such file")) << run.err;
        }
        if (test.status == 0) {
            EXPECT_TRUE(Contains(run.out, "Fleet Fine")) << run.out;
        }
    }
}

// After a PFX renewal the new file stands beside the old one with the same key and a later
// certificate: the old file's row names it and nothing waits any more.
TEST_F(CliFleetTest, PfxRenewedBesideIsNoLongerWaiting) {
    EVP_PKEY* waitingKey = GetTestKey(KeyType::EcP256, 171);
    X509Ptr renewal = IssueUserCertificate(authority, waitingKey, "Fleet Waiting", 1, 700);
    WritePkcs12WithOpenssl(Path("waiting_20281201.p12"), waitingKey, renewal.get(), "");
    // A file of the same pattern with another key is not the renewal.
    WritePkcs12WithOpenssl(Path("waiting_20270101.p12"), GetTestKey(KeyType::EcP256, 170),
                           fine.get(), "");
    const Run run = RunCli({"--check", "--zip", "renewed.zip", "--pfx", "waiting.p12"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "renewed: waiting_20281201.p12")) << run.out;
    EXPECT_FALSE(Contains(run.out, "renewal waiting")) << run.out;
}
