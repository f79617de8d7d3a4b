// Finding the NSS databases of a user's programs in a home folder laid out like a real one.

#include "stores/NssDatabaseFinder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>

#include "support/UserHome.h"

namespace fs = std::filesystem;

namespace {

// The part of a location that the tests compare as a list. The defaulted == lets vectors of it be
// compared, and the stream operator below makes a mismatch readable.
struct Found {
    std::string name;
    fs::path directory;
    bool operator==(const Found&) const = default;
};

// GoogleTest finds this operator through the namespace of Found and uses it to print a differing
// element. The path comes out in quotes, as the standard library prints paths.
std::ostream& operator<<(std::ostream& out, const Found& found) {
    return out << found.name << " @ " << found.directory;
}

// Keeps the order of the search result, so the comparisons also check the order in which databases
// are listed.
std::vector<Found> Names(const std::vector<NssDatabaseLocation>& locations) {
    std::vector<Found> names;
    for (const auto& location : locations) names.push_back({location.name, location.directory});
    return names;
}

TEST(NssDatabaseFinder, FindsTheSharedDatabaseAndEveryProfileWithADatabase) {
    TestSupport::UserHome home;
    const fs::path shared = home.AddSharedDatabase();
    const fs::path release =
        home.AddProfile(".mozilla/firefox", "default-release", "a1b2c3d4.default-release", true);
    // A profile that was never started has no database yet.
    home.AddProfile(".mozilla/firefox", "default", "e5f6g7h8.default", false, false);
    const fs::path work = home.AddProfile(".mozilla/firefox", "work", "i9j0k1l2.work");
    const fs::path snap = home.AddProfile("snap/firefox/common/.mozilla/firefox", "default",
                                          "m3n4o5p6.default", true);
    const fs::path mail =
        home.AddProfile(".thunderbird", "default-release", "q7r8s9t0.default-release", true);
    const fs::path flatpakMail = home.AddProfile(".var/app/org.mozilla.Thunderbird/.thunderbird",
                                                 "default", "u1v2w3x4.default", true);
    const fs::path flatpakFox = home.AddProfile(".var/app/org.mozilla.firefox/.mozilla/firefox",
                                                "default-release", "y5z6.default-release");

    const std::vector<NssDatabaseLocation> found = FindNssDatabases(home.path());
    // The order is by program and packaging, not by creation: the Flatpak Firefox was added last
    // above, yet stands before both Thunderbird entries. The "default" profile without a database
    // is missing from the list.
    const std::vector<Found> expected = {
        {"Shared database", shared},
        {"Firefox — default-release", release},
        {"Firefox — work", work},
        {"Firefox (Snap) — default", snap},
        {"Firefox (Flatpak) — default-release", flatpakFox},
        {"Thunderbird — default-release", mail},
        {"Thunderbird (Flatpak) — default", flatpakMail},
    };
    EXPECT_EQ(Names(found), expected);
    // An assertion, because the lines below index into the result and must not run on a shorter
    // list.
    ASSERT_EQ(found.size(), expected.size());
    EXPECT_EQ(found[0].kind, NssDatabaseKind::Shared);
    EXPECT_EQ(found[1].kind, NssDatabaseKind::Firefox);
    EXPECT_TRUE(found[1].isDefault);
    EXPECT_FALSE(found[2].isDefault);
    EXPECT_EQ(found[3].packaging, "Snap");
    EXPECT_EQ(found[5].kind, NssDatabaseKind::Thunderbird);
    EXPECT_EQ(found[5].profile, "default-release");
}

TEST(NssDatabaseFinder, ListsOnlyCompleteDatabasesOnceAndReadsProfilesIniWithCare) {
    TestSupport::UserHome home;
    const fs::path base = home.path() / ".mozilla/firefox";
    // An absolute path, a path reached through "..", a folder holding only cert9.db, a
    // profile without a path, a name with a control character and a legacy dbm database.
    const fs::path elsewhere = home.path() / "profiles" / "outside";
    TestSupport::UserHome::CreateDatabase(elsewhere);
    TestSupport::UserHome::CreateDatabase(base / "abcd.default");
    // Holds cert9.db but no key database, so it is incomplete and must not be listed.
    fs::create_directories(base / "half");
    std::ofstream(base / "half" / "cert9.db") << "x";
    fs::create_directories(base / "old");
    std::ofstream(base / "old" / "cert8.db") << "x";
    std::ofstream(base / "old" / "key3.db") << "x";
    // Written with CRLF line ends. Profile1 leads through ".." back to abcd.default, so that
    // folder is listed once, under the name of Profile0. Profile3 and Profile5 point to folders
    // without a complete database, Profile4 has no path, and the Install section is no profile.
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // search.
    std::ofstream(base / "profiles.ini")
        << "[General]\r\nVersion=2\r\n\r\n"
        << "[Profile0]\r\nName=default\r\nIsRelative=1\r\nPath=abcd.default\r\n\r\n"
        << "[Profile1]\r\nName=again\r\nIsRelative=1\r\nPath=../firefox/abcd.default\r\n\r\n"
        << "[Profile2]\r\nName=outside\x1b[31m\r\nIsRelative=0\r\nPath=" << elsewhere.string()
        << "\r\n\r\n"
        << "[Profile3]\r\nName=half\r\nPath=half\r\n\r\n"
        << "[Profile4]\r\nName=nopath\r\n\r\n"
        << "[Profile5]\r\nName=old\r\nPath=old\r\n\r\n"
        << "[Install4F96D1932A9F858E]\r\nDefault=abcd.default\r\nLocked=1\r\n";

    // Two of the six profiles remain. The escape character in the name of Profile2 has become "?",
    // while the printable "[31m" after it is kept.
    const std::vector<Found> expected = {
        {"Firefox — default", base / "abcd.default"},
        {"Firefox — outside?[31m", elsewhere},
    };
    EXPECT_EQ(Names(FindNssDatabases(home.path())), expected);
}

TEST(NssDatabaseFinder, FindsNothingInAnEmptyOrOversizedHome) {
    TestSupport::UserHome home;
    // An empty home, a home that does not exist and an empty path all give an empty list and no
    // exception.
    EXPECT_TRUE(FindNssDatabases(home.path()).empty());
    EXPECT_TRUE(FindNssDatabases(home.path() / "missing").empty());
    EXPECT_TRUE(FindNssDatabases({}).empty());

    // The database is complete and its profile entry valid, so only the size of profiles.ini can
    // keep it out of the result.
    TestSupport::UserHome::CreateDatabase(home.path() / ".thunderbird" / "p.default");
    std::ofstream ini(home.path() / ".thunderbird" / "profiles.ini");
    ini << "[Profile0]\nName=default\nPath=p.default\n";
    // One line of 300 * 1024 = 307200 semicolons pushes the file over the size the finder accepts.
    ini << std::string(300 * 1024, ';') << "\n";
    ini.close();
    EXPECT_TRUE(FindNssDatabases(home.path()).empty());
}

// A child process that holds the profile's lock until told to go.
class LockHolder {
  public:
    // Uses a child process because fcntl locks belong to a process and never conflict with its own
    // requests. One pipe carries the child's answer, "y" or "n", to the parent; the other keeps
    // the child waiting. The constructor returns only after the answer, so the lock is settled by
    // then.
    explicit LockHolder(const fs::path& file) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must give up its own copy of this write end; otherwise its read below
            // would never see the end of the pipe, and the destructor would wait for ever.
            close(release[1]);
            const int descriptor = open(file.c_str(), O_RDWR | O_CREAT, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            // With the start and length left at zero by the initializer, the lock covers the whole
            // file.
            lock.l_whence = SEEK_SET;
            const char answer = fcntl(descriptor, F_SETLK, &lock) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            // Blocks until the parent closes its end, which makes the read return. The lock is
            // held for exactly this time.
            char ignored;
            (void)!read(release[0], &ignored, 1);
            // Leaves without running the exit handlers and destructors copied from the test
            // process; the system drops the lock.
            _exit(0);
        }
        // Without this, a child that died before answering would leave the parent waiting in the
        // read below, as its own copy would keep the pipe open.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char answer = 'n';
        locked_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~LockHolder() {
        // Closing the pipe lets the child end, and waiting for it makes sure that the lock is gone
        // before the next check runs.
        close(release_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool locked() const { return locked_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

// Waits for the child so that its number no longer names any process; an exited child that was not
// waited for would still exist as a zombie.
pid_t ExitedProcessId() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST(NssDatabaseFinder, TellsAProfileInUseByItsLock) {
    TestSupport::UserHome home;
    const fs::path profile = home.AddProfile(".mozilla/firefox", "default", "p.default", true);
    EXPECT_FALSE(IsProfileInUse(profile));

    // A program that ended leaves an unlocked .parentlock behind.
    std::ofstream(profile / ".parentlock");
    EXPECT_FALSE(IsProfileInUse(profile));
    {
        LockHolder holder(profile / ".parentlock");
        ASSERT_TRUE(holder.locked());
        EXPECT_TRUE(IsProfileInUse(profile));
    }
    EXPECT_FALSE(IsProfileInUse(profile));

    // The link target ends in a process number, with or without "+" before it. Only a running
    // process counts as use: this test's own number does, while an exited process, trailing
    // letters, text without a number and 0 do not. The .parentlock file is unlocked here, so the
    // link alone decides.
    const struct {
        std::string target;
        bool inUse;
    } links[] = {
        {"127.0.1.1:+" + std::to_string(getpid()), true},
        {"127.0.1.1:" + std::to_string(getpid()), true},
        {"127.0.1.1:+" + std::to_string(ExitedProcessId()), false},
        {"127.0.1.1:+12abc", false},
        {"nonsense", false},
        {"127.0.1.1:+0", false},
    };
    for (const auto& link : links) {
        // Creating a link fails where one exists, so the previous one goes first. This removes the
        // link itself and is harmless on the first pass, when there is none.
        fs::remove(profile / "lock");
        fs::create_symlink(link.target, profile / "lock");
        EXPECT_EQ(IsProfileInUse(profile), link.inUse) << link.target;
    }
}

}  // namespace
