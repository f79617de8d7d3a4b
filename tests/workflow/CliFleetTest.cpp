#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

class CliFleetTest : public CliTest {
  protected:
    CliFleetTest() {
        SetEnvironment("CERTREFRESH_PKCS11_MODULE", "/nonexistent/module.so");
        // The other user reaches the shared folders below this one.
        fs::permissions(folder.path(), fs::perms(0755));
    }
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
