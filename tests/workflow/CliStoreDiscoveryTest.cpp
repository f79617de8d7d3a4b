// certrefresh-cli in a home folder laid out like a real one: the personal stores found,
// listed and chosen, a profile held by a running program, one password per run, and the
// certificates of authorities imported with a chain.
#include <unistd.h>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "support/UserHome.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

class CliStoreDiscoveryTest : public CliTest {
  protected:
    CliStoreDiscoveryTest() { SetEnvironment("HOME", home.path().string()); }

    // A Firefox profile whose lock is held by a living process (this test).
    static void HoldLock(const fs::path& profile) {
        fs::create_symlink("127.0.1.1:+" + std::to_string(getpid()), profile / "lock");
    }

    UserHome home;
};

}  // namespace

TEST_F(CliStoreDiscoveryTest, ListsTheStoresFoundWithTheirFoldersAndWhetherTheyAreInUse) {
    const fs::path shared = home.AddSharedDatabase();
    const fs::path release =
        home.AddProfile(".mozilla/firefox", "default-release", "k3j2.default-release", true);
    home.AddProfile(".mozilla/firefox", "default", "p0q1.default", false, false);
    HoldLock(release);
    const fs::path snap =
        home.AddProfile("snap/firefox/common/.mozilla/firefox", "default", "s9t8.default", true);
    const fs::path mail = home.AddProfile(".thunderbird", "default-release", "m4n5.default", true);

    const Run run = RunCli({"--list-stores"});

    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Shared database\t" + shared.string() + "\n" +
                           "Firefox — default-release\t" + release.string() + "\tin use\n" +
                           "Firefox (Snap) — default\t" + snap.string() + "\n" +
                           "Thunderbird — default-release\t" + mail.string() + "\n");
    EXPECT_TRUE(run.err.empty()) << run.err;

    // A database named on the command line is the only one.
    const Run named = RunCli({"--list-stores", "--nssdb", mail.string()});
    EXPECT_EQ(named.out, mail.string() + "\t" + mail.string() + "\n");
}

TEST_F(CliStoreDiscoveryTest, NoStoreIsAMessageThatSaysWhereStoresAreLookedFor) {
    home.AddProfile(".mozilla/firefox", "default", "never.started", true, false);

    const Run listed = RunCli({"--list-stores"});
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_TRUE(listed.out.empty());
    EXPECT_TRUE(Contains(listed.err, "No personal certificate store was found.")) << listed.err;

    const Run run = RunCli({"--yes"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err,
                         "error: No personal certificate store was found. CertRefresh "
                         "looks for the NSS databases in ~/.pki/nssdb"))
        << run.err;
    const Run hungarian = RunCli({"--yes", "--lang", "hu"});
    EXPECT_TRUE(Contains(hungarian.err, "Nem található személyes tanúsítványtároló."))
        << hungarian.err;
}

// Without a terminal the choice among several stores is left to --nssdb, listing them.
TEST_F(CliStoreDiscoveryTest, SeveralStoresWithoutATerminalAskForNssdb) {
    const fs::path shared = home.AddSharedDatabase();
    const fs::path release =
        home.AddProfile(".mozilla/firefox", "default-release", "k3j2.default-release", true);

    const Run run = RunCli({"--yes"});

    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Contains(run.err,
                         "several personal certificate stores were found; choose one with "
                         "--nssdb DIR, or renew them all with --every-store:\n"
                         "  1. Shared database  " +
                             shared.string() + "\n  2. Firefox — default-release  " +
                             release.string() + "\n  3. All personal stores\n"))
        << run.err;
}

// The only store found is a password-protected Firefox profile that Firefox holds open:
// the password is asked once for collecting and replacing, the running program is named
// before the change, and the authority certificate imported with the chain adds no warning.
TEST_F(CliStoreDiscoveryTest, ProfileInUseIsRenewedWithOnePasswordAndNoWarningForTheChain) {
    const TestAuthority authority = AcceptedAuthority();
    EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 94);
    X509Ptr old = IssueUserCertificate(authority, key, "Profile User", 300, 20);
    X509Ptr renewal = IssueUserCertificate(authority, key, "Profile User", 1, 700);
    const fs::path profile =
        home.AddProfile(".mozilla/firefox", "default-release", "x7y8.default-release", true, false);
    CertutilDatabase database(profile, "db-pass");
    database.ImportWithKey("profile user", key, old.get());
    database.ImportCertificate("issuing ca", authority.certificate.get());
    HoldLock(profile);
    WriteCertificateFolder(Path("renewed"), {renewal.get()});
    StartRepository(Path("renewed"));

    // A wrong answer is asked again, naming the store as it was chosen; the right one is
    // then kept for the run: a further question would read the end of input and cancel.
    const Run run = RunCli({"--yes"}, "wrong\ndb-pass\n");

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err,
              "Password for Firefox — default-release: \n"
              "error: Incorrect password!\n"
              "Password for Firefox — default-release: \n"
              "warning: Firefox — default-release is open in a running program. The renewed "
              "certificates are written safely, but that program shows them only after it is "
              "restarted.\n");
    EXPECT_EQ(database.Fingerprints(),
              (std::set<std::string>{GetCertificateFingerprint(renewal.get()),
                                     GetCertificateFingerprint(authority.certificate.get())}));
    // The refused answer is on record, naming the store.
    EXPECT_EQ(
        EventTexts("warning"),
        std::vector<std::string>{"The password given for Firefox — default-release was refused"});
}
