// Text from certificates, files and servers that would drive a terminal or forge a log
// line: it is shown and logged with visible escapes. And the programs keep their secrets
// out of core files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "HostileTestKit.h"
#include "RepoTestHelpers.h"
#include "app/ResultReport.h"
#include "app/StructuredOutput.h"
#include "certs/Fingerprint.h"
#include "common/DisplayText.h"

using namespace TestSupport;

namespace {

// The name of a certificate made to take over the terminal that shows it: a new window
// title, red text, a forged line and text turned around.
const std::string kHostileName =
    "Mallory\x1b]0;owned\x07 \x1b[31mred\r\nwarning: forged line \xE2\x80\xAE"
    "cba";

struct EscapeCase {
    const char* name;
    std::string text;
    std::string escaped;
    std::string masked;
};

}  // namespace

TEST(DisplayTextTest, ControlCharactersAndBidiOverridesBecomeVisible) {
    const std::string fffd = "\xEF\xBF\xBD";
    const EscapeCase cases[] = {
        {"plain text stays", "\xC3\x81rv\xC3\xADz Kft.", "\xC3\x81rv\xC3\xADz Kft.",
         "\xC3\x81rv\xC3\xADz Kft."},
        {"window title", "a\x1b]0;t\x07z", "a\\x1b]0;t\\x07z", "a" + fffd + "]0;t" + fffd + "z"},
        {"colour", "\x1b[31mred", "\\x1b[31mred", fffd + "[31mred"},
        {"line ends and tab", "a\r\nb\tc", "a\\r\\nb\\tc", "a" + fffd + fffd + "b" + fffd + "c"},
        {"DEL and NUL", std::string("a\x7f\0b", 4), "a\\x7f\\x00b", "a" + fffd + fffd + "b"},
        {"C1 control (NEL, CSI)",
         "a\xC2\x85\xC2\x9B"
         "b",
         "a\\u0085\\u009bb", "a" + fffd + fffd + "b"},
        {"bidi override and isolate", "x\xE2\x80\xAEy\xE2\x81\xA6z", "x\\u202ey\\u2066z",
         "x" + fffd + "y" + fffd + "z"},
        {"format characters: marks, zero width, byte-order mark, soft hyphen",
         "a\xD8\x9C\xE2\x80\x8B\xE2\x80\x8E\xE2\x80\x8F\xEF\xBB\xBF\xC2\xAD"
         "b",
         "a\\u061c\\u200b\\u200e\\u200f\\ufeff\\u00adb",
         "a" + fffd + fffd + fffd + fffd + fffd + fffd + "b"},
        {"line and paragraph separators", "a\xE2\x80\xA8\xE2\x80\xA9z", "a\\u2028\\u2029z",
         "a" + fffd + fffd + "z"},
        {"a Hangul filler and a tag above the BMP", "a\xE1\x85\x9F\xF3\xA0\x80\x81z",
         "a\\u115f\\U000e0001z", "a" + fffd + fffd + "z"},
        {"letters around the ranges stay", "\xC2\xAC\xC2\xAE\xE2\x80\x90\xE1\x84\x80",
         "\xC2\xAC\xC2\xAE\xE2\x80\x90\xE1\x84\x80", "\xC2\xAC\xC2\xAE\xE2\x80\x90\xE1\x84\x80"},
        {"a byte that is not UTF-8",
         "a\xFF"
         "b",
         "a" + fffd + "b", "a" + fffd + "b"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VtrCommon::EscapeControlCharacters(c.text), c.escaped);
        EXPECT_EQ(VtrCommon::MaskControlCharacters(c.text), c.masked);
    }
    // A message of the program's own may span lines; everything else is still escaped.
    EXPECT_EQ(VtrCommon::EscapeControlCharacters("Input/output error\n(\x1b[2J)",
                                                 VtrCommon::LineFeeds::Keep),
              "Input/output error\n(\\x1b[2J)");
    EXPECT_EQ(VtrCommon::MaskControlCharacters("a\r\nb", VtrCommon::LineFeeds::Keep),
              "a" + fffd + "\nb");
}

// Each place outside text is written to calls the rule above: the saved report and the
// Prometheus labels.
TEST(DisplayTextTest, EverySinkCallsTheRule) {
    const std::string nul(1, '\0');
    const std::string name = "Eve\r\nAll certificates are up to date" + nul +
                             "\x1b[2J\xE2\x80\xAE\xE2\x80\xA8x";
    const std::string report = ResultReportFileText({"Old certificate", name});
    EXPECT_EQ(report,
              "Old certificate\r\nEve\\r\\nAll certificates are up to date\\x00\\x1b[2J"
              "\\u202e\\u2028x\r\n");

    CheckDocument document;
    CheckRowRecord row;
    row.store = "db" + nul + "\xC2\x85";
    row.certificate = CertificateRecord{};
    row.certificate->fingerprint = "ab";
    row.certificate->subject = name;
    row.secondsLeft = 5;
    row.notAfterTime = 1800000000;
    document.rows.push_back(row);
    const std::string prometheus = WriteCheckPrometheus(document);
    EXPECT_TRUE(Contains(prometheus, "store=\"db\\\\x00\\\\u0085\""));
    EXPECT_TRUE(Contains(prometheus, "subject=\"Eve\\\\r\\\\nAll"))
        << prometheus;
    EXPECT_EQ(prometheus.find('\r'), std::string::npos);
    EXPECT_EQ(prometheus.find('\0'), std::string::npos);
    EXPECT_EQ(prometheus.find("\xE2\x80"), std::string::npos);
}

namespace {

class HostileTextTest : public HostileCliTest {
  protected:
    HostileTextTest() : key(GetTestKey(KeyType::Rsa2048, 97)) {
        TestAuthority authority = AcceptedAuthority();
        oldCertificate = IssueUserCertificate(authority, key, kHostileName, 300, 20);
        newCertificate = IssueUserCertificate(authority, key, kHostileName, 1, 700);
        WriteCertificateZip(Path("renewed.zip"), {newCertificate.get()});
    }

    EVP_PKEY* key;
    X509Ptr oldCertificate;
    X509Ptr newCertificate;
};

}  // namespace

// The proposal table, the messages and the event log file show the hostile texts escaped.
TEST_F(HostileTextTest, TextsFromOutsideAreEscapedOnTheTerminalAndInTheLog) {
    const std::filesystem::path pfx = Path("clear\x1b[2J.p12");
    WritePkcs12WithOpenssl(pfx, key, oldCertificate.get(), std::nullopt);

    const Run run =
        RunBounded({"--pfx", pfx.string(), "--zip", Path("renewed.zip").string(), "--dry-run"});

    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(IsTerminalSafe(run.out)) << run.out;
    EXPECT_TRUE(IsTerminalSafe(run.err)) << run.err;
    EXPECT_TRUE(Contains(run.out,
                         "Mallory\\x1b]0;owned\\x07 \\x1b[31mred\\r\\nwarning: forged "
                         "line \\u202ecba"))
        << run.out;
    const std::string log = ReadFileText(Path("events.log"));
    EXPECT_TRUE(IsTerminalSafe(log)) << log;
    EXPECT_TRUE(Contains(log, "PKCS#12 path: " + Path("clear").string() + "\\x1b[2J.p12\n")) << log;
}

TEST_F(HostileTextTest, AServersHeaderCannotClearTheScreenOfTheLogReader) {
    WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), std::nullopt);
    StartScriptedRepository(R"({"status": 200, "content_type": "application/json\u001b[2J"})");

    const Run run = RunBounded({"--pfx", Path("user.p12").string(), "--dry-run"});

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "error: The server's response is bad.\n");
    const std::string log = ReadFileText(Path("events.log"));
    EXPECT_TRUE(IsTerminalSafe(log)) << log;
    EXPECT_EQ(EventTexts("error"),
              std::vector<std::string>{"Bad content type: application/json\\x1b[2J"});
}

namespace {

// The owner of /proc/<pid>/status: the process's own user while it may be dumped, root
// once it has made itself non-dumpable.
uid_t StatusOwner(pid_t pid) {
    struct stat status {};
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    return stat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

// Starts `program` as the user nobody, waiting for input that never comes, and tells
// whether it made itself non-dumpable within a few seconds.
bool BecomesNonDumpable(const std::vector<std::string>& program,
                        const std::vector<std::string>& environment) {
    std::vector<std::string> arguments = {"setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", "--"};
    arguments.insert(arguments.end(), program.begin(), program.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    int input[2];
    if (pipe(input) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (spawned != 0) {
        close(input[1]);
        return false;
    }
    bool nonDumpable = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!nonDumpable && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Only once setpriv has become the program does the answer count.
        char exe[4096] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
        if (length <= 0 || std::string(exe, static_cast<size_t>(length)) != program[0]) continue;
        nonDumpable = StatusOwner(pid) == 0;
    }
    kill(pid, SIGKILL);
    close(input[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return nonDumpable;
}

}  // namespace

// A core file would hold the password typed at the prompt: both programs refuse to be
// dumped from their first instruction on.
TEST_F(HostileTextTest, BothProgramsMarkThemselvesNonDumpable) {
    WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), "s3cret");
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    std::filesystem::permissions(Path("user.p12"), std::filesystem::perms::all);
    // The command-line program waits at the password prompt.
    EXPECT_TRUE(BecomesNonDumpable({CERTREFRESH_CLI, "--pfx", Path("user.p12").string()},
                                   {"LC_ALL=C", "HOME=/tmp"}));
#ifdef CERTREFRESH_DESKTOP
    // The desktop program waits in the store choice.
    EXPECT_TRUE(BecomesNonDumpable(
        {CERTREFRESH_DESKTOP},
        {"LC_ALL=C", "HOME=/tmp", "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=/tmp"}));
#endif
}
