/*
 * Checks WriteOutputFile against real files, devices, pipes and links in a private directory. Most
 * tests write through the fixture, which resets the error first, and then compare content, mode,
 * inode and the number of directory entries; the count reveals leftover temporary files. Two tests
 * need root and skip themselves otherwise. The last test lets a second thread compete for the
 * target name.
 */
#include "platform/OutputFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The inner block closes the stream, so the content is on file before the mode is set. chmod is
// used because it is not subject to the umask.
void WriteFile(const fs::path& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// lstat describes a link itself instead of its target, so a replaced link or device cannot go
// unnoticed.
struct stat StatOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Counts direct entries only; "." and ".." are not among them.
size_t EntriesIn(const fs::path& folder) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class OutputFileTest : public ::testing::Test {
  protected:
    bool Write(const fs::path& path, const std::string& text,
               OutputFileMode mode = OutputFileMode::UmaskDefault) {
        // Clears the error of an earlier call, so that later checks see only this one.
        error_ = {};
        return WriteOutputFile(path.string(), text, {mode}, error_);
    }

    TestSupport::TempDir dir_{"certrefresh-output"};
    OutputFileError error_;
};

struct ModeCase {
    OutputFileMode mode;
    bool existing;
    mode_t expected;  // 0 for the umask's default
};

// Runs each mode once on a free name and once over an existing file of mode 0640. Only
// KeepReplaced is expected to carry 0640 over; with no file to replace it falls back to the
// umask's default.
TEST_F(OutputFileTest, ModesOfNewAndReplacedFiles) {
    const ModeCase cases[] = {
        {OutputFileMode::OwnerOnly, false, 0600}, {OutputFileMode::OwnerOnly, true, 0600},
        {OutputFileMode::UmaskDefault, false, 0}, {OutputFileMode::UmaskDefault, true, 0},
        {OutputFileMode::KeepReplaced, false, 0}, {OutputFileMode::KeepReplaced, true, 0640},
    };
    // A fixed umask makes the default predictable: 0666 without 022 is 0644. It belongs to the
    // whole process, so the old value is put back after the loop.
    const mode_t mask = ::umask(022);
    int index = 0;
    for (const ModeCase& test : cases) {
        const fs::path path = dir_ / ("file" + std::to_string(index++));
        // The old text is longer than the new one, so a write that did not truncate would leave a
        // tail.
        if (test.existing) WriteFile(path, "old content, longer than the new", 0640);
        ASSERT_TRUE(Write(path, "new", test.mode)) << error_.reason;
        EXPECT_EQ(ReadFile(path), "new");
        EXPECT_EQ(StatOf(path).st_mode & 07777, test.expected != 0 ? test.expected : 0644) << path;
    }
    ::umask(mask);
    EXPECT_EQ(EntriesIn(dir_.path()), std::size(cases));  // no temporary file left
}

// A device node or a FIFO is written, never replaced by a regular file.
TEST_F(OutputFileTest, DevicesAndFifosAreWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "creating a device node needs root";
    const fs::path device = dir_ / "null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_TRUE(Write(device, "text")) << error_.reason;
    EXPECT_TRUE(S_ISCHR(StatOf(device).st_mode));

    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without a reader the write fails at once instead of waiting.
    EXPECT_FALSE(Write(fifo, "text"));
    // ENXIO is what a non-blocking open for writing gives on a FIFO that nobody reads.
    EXPECT_EQ(error_.code, ENXIO);
    // Opening for reading blocks until a writer comes, so it needs its own thread. The loop ends
    // when the writer closes its end and read returns 0.
    auto reader = std::async(std::launch::async, [&fifo] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        std::string text;
        char buffer[64];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        ::close(fd);
        return text;
    });
    bool written = false;
    // The reader may not have opened the FIFO yet, so the write is repeated every 2 ms, for about
    // one second at most.
    for (int attempt = 0; attempt < 500 && !written; ++attempt) {
        written = Write(fifo, "through the pipe");
        if (!written) ::usleep(2000);
    }
    ASSERT_TRUE(written) << error_.reason;
    EXPECT_EQ(reader.get(), "through the pipe");
    EXPECT_TRUE(S_ISFIFO(StatOf(fifo).st_mode));
    // The device and the FIFO are the only entries.
    EXPECT_EQ(EntriesIn(dir_.path()), 2u);
}

// /dev/stdout when standard output is a file: the file the shell opened is written (same
// inode), not replaced by a new one.
TEST_F(OutputFileTest, StandardOutputFileIsWrittenNotReplaced) {
    const fs::path target = dir_ / "captured";
    WriteFile(target, "old content, longer than the new", 0640);
    const ino_t inode = StatOf(target).st_ino;
    // The statement runs in a child process, so redirecting its standard output leaves the test's
    // own alone. Exit code 10 means the redirection failed and 11 the write; _Exit ends the child
    // without flushing buffered output into the file.
    EXPECT_EXIT(
        {
            const int fd = ::open(target.c_str(), O_WRONLY);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(10);
            OutputFileError error;
            std::_Exit(WriteOutputFile("/dev/stdout", "new", {}, error) ? 0 : 11);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadFile(target), "new");
    // The same inode proves that the file was written in place; a new file renamed over it would
    // have another.
    EXPECT_EQ(StatOf(target).st_ino, inode);
    EXPECT_EQ(StatOf(target).st_mode & 07777, 0640u);
}

// A link is followed when it is the writer's own, never when another user planted it.
TEST_F(OutputFileTest, LinksOfOtherUsersAreNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const fs::path victim = dir_ / "victim.p12";
    WriteFile(victim, "secret", 0600);
    const fs::path own = dir_ / "own-link";
    const fs::path planted = dir_ / "planted-link";
    fs::create_symlink(victim, own);
    // A relative target is resolved from the link's own directory, so both links lead to the same
    // file.
    fs::create_symlink("victim.p12", planted);
    // lchown changes the owner of the link and leaves the file it points to as it is.
    ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);

    EXPECT_FALSE(Write(planted, "report"));
    EXPECT_EQ(error_.code, EACCES);
    EXPECT_EQ(error_.Text(planted.string()),
              planted.string() + ": a symbolic link of another user; it is not followed");
    EXPECT_EQ(ReadFile(victim), "secret");
    EXPECT_TRUE(fs::is_symlink(planted));

    // Here the write goes through the link: the link stays, and its target gets the new text and
    // keeps mode 0600.
    ASSERT_TRUE(Write(own, "mine", OutputFileMode::KeepReplaced)) << error_.reason;
    EXPECT_TRUE(fs::is_symlink(own));
    EXPECT_EQ(ReadFile(victim), "mine");
    EXPECT_EQ(StatOf(victim).st_mode & 07777, 0600u);
    // The target and its two links, with no temporary file beside them.
    EXPECT_EQ(EntriesIn(dir_.path()), 3u);
}

TEST_F(OutputFileTest, FailuresNameTheCallAndLeaveNothingBehind) {
    // The parent directory does not exist, so the first open fails. The error is expected both in
    // the error object and in errno.
    EXPECT_FALSE(Write(dir_ / "missing" / "file", "text"));
    EXPECT_EQ(error_.call, "open");
    EXPECT_EQ(error_.code, ENOENT);
    EXPECT_EQ(errno, ENOENT);

    fs::create_directory(dir_ / "folder");
    EXPECT_FALSE(Write(dir_ / "folder", "text"));
    EXPECT_EQ(error_.code, EISDIR);

    // The link points to itself, so resolving it ends in ELOOP.
    fs::create_symlink("loop", dir_ / "loop");
    EXPECT_FALSE(Write(dir_ / "loop", "text"));
    EXPECT_EQ(error_.code, ELOOP);
    // Only the folder and the link remain, both made by the test.
    EXPECT_EQ(EntriesIn(dir_.path()), 2u);
}

}  // namespace

// A file that may only appear under a free name: whatever stands there (a file, a link, a
// FIFO) is refused and left as it was, and so is a file that another process puts there
// while the write is under way.
TEST_F(OutputFileTest, OnlyIfFreeNeverReplacesWhatIsThere) {
    OutputFileOptions options;
    options.mode = OutputFileMode::OwnerOnly;
    options.onlyIfFree = true;
    WriteFile(dir_ / "file", "someone's file", 0644);
    WriteFile(dir_ / "aim", "where the link points", 0644);
    fs::create_symlink(dir_ / "aim", dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // The link is refused for being there at all, although its target could be written.
    for (const char* name : {"file", "link", "fifo"}) {
        error_ = {};
        EXPECT_FALSE(WriteOutputFile((dir_ / name).string(), "new", options, error_)) << name;
        EXPECT_EQ(error_.call, "refused") << name;
    }
    EXPECT_EQ(ReadFile(dir_ / "file"), "someone's file");
    EXPECT_EQ(ReadFile(dir_ / "aim"), "where the link points");
    // symlink_status does not follow links, so this looks at the entry itself.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir_ / "fifo")));

    // Another process plants its file (a hard link of it) at the name again and again.
    WriteFile(dir_ / "planted", "planted", 0644);
    const fs::path target = dir_ / "renewed.p12";
    std::atomic<bool> stop{false};
    // Counts the times the planted link was found missing or exchanged for another file.
    std::atomic<int> replaced{0};
    std::thread planter([&] {
        const struct stat planted = StatOf(dir_ / "planted");
        while (!stop) {
            // link fails while the name is taken, so the thread simply tries again. Once it
            // succeeds, the name must keep the planted inode until this thread removes it.
            if (::link((dir_ / "planted").c_str(), target.c_str()) != 0) continue;
            struct stat now {};
            if (::lstat(target.c_str(), &now) != 0 || now.st_ino != planted.st_ino) {
                ++replaced;
            } else {
                ::unlink(target.c_str());
            }
        }
    });
    // A refused round is as valid as a successful one; the many rounds are there to make the two
    // threads meet at different moments.
    for (int round = 0; round < 300; ++round) {
        error_ = {};
        // While the written file stands there no link can be made: it is ours to remove.
        if (WriteOutputFile(target.string(), "renewed", options, error_)) fs::remove(target);
    }
    stop = true;
    // The thread finishes its round before it looks at stop, so after the join its last link has
    // been dealt with and the checks below see a settled state.
    planter.join();
    EXPECT_EQ(replaced.load(), 0);
    // One link means that just the original name is left.
    EXPECT_EQ(StatOf(dir_ / "planted").st_nlink, 1u) << "the planted file was replaced";
    // A write through the hard link would have changed this text, since both names share one
    // inode.
    EXPECT_EQ(ReadFile(dir_ / "planted"), "planted");
}
