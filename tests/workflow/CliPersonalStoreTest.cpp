#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "support/BackgroundProcess.h"

using namespace TestSupport;

namespace {

// A user's NSS database: two certificates with keys from an accepted issuer (RSA and EC),
// one with a key from another issuer, one of an accepted issuer without key; the
// repository holds renewals for all four keys.
class CliPersonalStoreTest : public CliTest {
  protected:
    CliPersonalStoreTest() : database(Path("nssdb")) {
        const TestAuthority accepted = AcceptedAuthority();
        const TestAuthority other = OtherAuthority();
        EVP_PKEY* rsa = GetTestKey(KeyType::Rsa2048, 90);
        EVP_PKEY* ec = GetTestKey(KeyType::EcP256, 91);
        EVP_PKEY* otherKey = GetTestKey(KeyType::Rsa2048, 92);
        EVP_PKEY* keyless = GetTestKey(KeyType::Rsa2048, 93);
        rsaOld = IssueUserCertificate(accepted, rsa, "Rsa User", 300, 20);
        ecOld = IssueUserCertificate(accepted, ec, "Ec User", 300, 20);
        otherOld = IssueUserCertificate(other, otherKey, "Other User", 300, 20);
        keylessOld = IssueUserCertificate(accepted, keyless, "Keyless User", 300, 20);
        rsaNew = IssueUserCertificate(accepted, rsa, "Rsa User", 1, 700);
        ecNew = IssueUserCertificate(accepted, ec, "Ec User", 1, 700);
        otherNew = IssueUserCertificate(other, otherKey, "Other User", 1, 700);
        keylessNew = IssueUserCertificate(accepted, keyless, "Keyless User", 1, 700);

        database.ImportWithKey("rsa user", rsa, rsaOld.get());
        database.ImportWithKey("ec user", ec, ecOld.get());
        database.ImportWithKey("other user", otherKey, otherOld.get());
        database.ImportCertificate("keyless user", keylessOld.get());
        WriteCertificateFolder(Path("renewed"),
                               {rsaNew.get(), ecNew.get(), otherNew.get(), keylessNew.get()});
        StartRepository(Path("renewed"));
    }

    std::string Fp(const X509Ptr& certificate) const {
        return GetCertificateFingerprint(certificate.get());
    }

    CertutilDatabase database;
    X509Ptr rsaOld, ecOld, otherOld, keylessOld, rsaNew, ecNew, otherNew, keylessNew;
};

}  // namespace

// --yes replaces both candidates in the database, bound to their keys; the report goes to
// standard output and, byte for byte with CR LF, to the report file.
TEST_F(CliPersonalStoreTest, RenewsTheCandidatesOfTheDatabase) {
    const Run run = RunCli({"--nssdb", database.directory().string(), "--yes", "--report",
                            Path("report.txt").string()});

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(database.Fingerprints(),
              (std::set<std::string>{Fp(rsaNew), Fp(ecNew), Fp(otherOld), Fp(keylessOld)}));
    const std::string keys = database.KeyListing();
    EXPECT_TRUE(Contains(keys, "rsa user")) << keys;
    EXPECT_TRUE(Contains(keys, "ec user")) << keys;
    EXPECT_FALSE(Contains(keys, "orphan")) << keys;

    // The proposals: two ticked rows; then the report with both renewals.
    EXPECT_TRUE(Contains(run.out, "Renew certificates\n[x] 1.\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "[x] 2.\n")) << run.out;
    EXPECT_FALSE(Contains(run.out, "[x] 3.")) << run.out;
    EXPECT_TRUE(Contains(run.out, "    Operation: delete and install\n")) << run.out;
    const std::string report = ReadFileText(Path("report.txt"));
    std::string reportAsPrinted;
    for (const std::string& line : Lines(report)) {
        ASSERT_FALSE(line.empty() || line.back() != '\r') << "line without CR LF: " << line;
        reportAsPrinted += line.substr(0, line.size() - 1) + "\n";
    }
    EXPECT_EQ(Lines(report).size(), 17u);  // two blocks of eight lines and a separator
    EXPECT_TRUE(Contains(run.out, reportAsPrinted)) << run.out;
    for (const std::string& fingerprint : {Fp(rsaOld), Fp(rsaNew), Fp(ecOld), Fp(ecNew)}) {
        EXPECT_TRUE(Contains(report, "\r\n" + fingerprint + "\r\n")) << fingerprint;
    }
    EXPECT_TRUE(Contains(report, "Old certificate\r\n"));
    EXPECT_TRUE(Contains(report, "----------------\r\n"));

    // The certificate without key is skipped with a warning; nothing else went wrong.
    const std::vector<std::string> warnings = EventTexts("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("PK11_KeyForCertExists error: -", 0), 0u) << warnings[0];
    EXPECT_TRUE(EventTexts("error").empty());
}

// A dry run and a "no" leave the database as it was; --only ticks the named row alone,
// and the answer may come from standard input.
TEST_F(CliPersonalStoreTest, DryRunAnswerNoAndOnlyChooseWhatChanges) {
    const std::set<std::string> before = database.Fingerprints();
    const std::string db = database.directory().string();

    const Run dryRun = RunCli({"--nssdb", db, "--dry-run"});
    EXPECT_EQ(dryRun.exitCode, 0) << dryRun.err;
    EXPECT_TRUE(Contains(dryRun.out, "[x] 2.")) << dryRun.out;
    // Declined, or no answer at all: nothing was renewed, and the status says so.
    const Run declined = RunCli({"--nssdb", db}, "n\n");
    EXPECT_EQ(declined.exitCode, 1) << declined.err;
    const Run noAnswer = RunCli({"--nssdb", db});
    EXPECT_EQ(noAnswer.exitCode, 1) << noAnswer.err;
    EXPECT_EQ(database.Fingerprints(), before);

    const Run only = RunCli({"--nssdb", db, "--only", Fp(ecOld)}, "y\n");
    ASSERT_EQ(only.exitCode, 0) << only.err;
    EXPECT_TRUE(Contains(only.out, "[ ] ")) << only.out;
    EXPECT_EQ(database.Fingerprints(),
              (std::set<std::string>{Fp(rsaOld), Fp(ecNew), Fp(otherOld), Fp(keylessOld)}));
}

TEST_F(CliPersonalStoreTest, HungarianReportLabels) {
    const Run run = RunCli({"--nssdb", database.directory().string(), "--yes", "--lang", "hu",
                            "--report", Path("jelentes.txt").string()});

    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string report = ReadFileText(Path("jelentes.txt"));
    EXPECT_EQ(report.rfind("R\xC3\xA9gi tan\xC3\xBAs\xC3\xADtv\xC3\xA1ny\r\n", 0), 0u) << report;
}

TEST_F(CliPersonalStoreTest, EmptyDatabaseHasNoCertificates) {
    CertutilDatabase empty(Path("empty-db"));

    const Run run = RunCli({"--nssdb", empty.directory().string(), "--yes"});

    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.err, "message: There are no certificates!\n");
    EXPECT_TRUE(run.out.empty()) << run.out;
}

// A database with a password: --password-file answers each time the database is opened
// (collecting, then replacing); with no answer at all, or a wrong one, the run stops with a
// message naming the store.
TEST_F(CliTest, ProtectedDatabaseOpensWithThePasswordFile) {
    const TestAuthority authority = AcceptedAuthority();
    EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 90);
    X509Ptr old = IssueUserCertificate(authority, key, "Rsa User", 300, 20);
    X509Ptr renewal = IssueUserCertificate(authority, key, "Rsa User", 1, 700);
    CertutilDatabase database(Path("protected-db"), "db-pass");
    database.ImportWithKey("rsa user", key, old.get());
    WriteCertificateFolder(Path("renewed"), {renewal.get()});
    StartRepository(Path("renewed"));

    const Run unanswered = RunCli({"--nssdb", database.directory().string(), "--yes"});
    EXPECT_EQ(unanswered.exitCode, 1);
    // The question names the store as it was chosen: here the folder given.
    const std::string name = database.directory().string();
    EXPECT_EQ(unanswered.err, "Password for " + name + ": \nerror: A password is needed for " +
                                  name + ": give --password-file FILE, or answer on a terminal.\n");

    // A wrong password in the file: one line, in the user's language, naming the file and
    // the store; the run stops there and says so in the audit trail.
    const std::set<std::string> before = database.Fingerprints();
    WriteFile(Path("wrong.txt"), std::string("not-it\n"));
    const struct {
        const char* language;
        std::string message;
    } wrongCases[] = {
        {"en",
         "error: The password in " + Path("wrong.txt").string() + " does not open " + name + ".\n"},
        {"hu", "hiba: A(z) " + Path("wrong.txt").string() +
                   " f\xC3\xA1jlban megadott jelsz\xC3\xB3 nem nyitja meg ezt: " + name + ".\n"},
    };
    for (const auto& c : wrongCases) {
        SCOPED_TRACE(c.language);
        const Run wrong = RunCli({"--lang", c.language, "--nssdb", database.directory().string(),
                                  "--password-file", Path("wrong.txt").string(), "--yes"});
        EXPECT_EQ(wrong.exitCode, 1);
        EXPECT_EQ(wrong.err, c.message);
        EXPECT_EQ(database.Fingerprints(), before);
    }
    const std::vector<std::string> information = EventTexts("information");
    ASSERT_FALSE(information.empty());
    EXPECT_EQ(information.back(), "Renewal run ended early while collecting the certificates: " +
                                      std::string("The password in ") + Path("wrong.txt").string() +
                                      " does not open " + name + ".");

    WriteFile(Path("password.txt"), std::string("db-pass\n"));
    const Run run = RunCli({"--nssdb", database.directory().string(), "--password-file",
                            Path("password.txt").string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_EQ(database.Fingerprints(),
              std::set<std::string>{GetCertificateFingerprint(renewal.get())});
}

// The audit trail of a personal-store renewal: the run's start with the database and the
// repository, each replacement with both fingerprints, the subject and the database, and
// the counts at the end.
TEST_F(CliPersonalStoreTest, RenewalLeavesAnAuditTrail) {
    const std::string db = "sql:" + database.directory().string();
    const Run run = RunCli({"--nssdb", database.directory().string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    const std::vector<std::string> information = EventTexts("information");
    ASSERT_FALSE(information.empty());
    EXPECT_EQ(information.front().rfind(
                  "Renewal run started: front end certrefresh-cli, "
                  "personal store " +
                      db + ", renewed certificates from the repository https://127.0.0.1:",
                  0),
              0u)
        << information.front();
    const auto has = [&](const std::string& text) {
        return std::find(information.begin(), information.end(), text) != information.end();
    };
    EXPECT_TRUE(has("Certificate renewed: old " + Fp(rsaOld) + ", new " + Fp(rsaNew) +
                    ", subject \"Rsa User\", in the personal store " + db));
    EXPECT_TRUE(has("Certificate renewed: old " + Fp(ecOld) + ", new " + Fp(ecNew) +
                    ", subject \"Ec User\", in the personal store " + db));
    EXPECT_EQ(information.back(), "Renewal run ended: 2 renewed, 0 failed, 0 skipped");
    // People read the store's name: the folder named with --nssdb, without NSS's prefix.
    EXPECT_TRUE(Contains(
        run.out, "Renewed: Certificate - Subject: Rsa User (" + Fp(rsaOld) + "), new certificate " +
                     Fp(rsaNew) + " in the personal store " + database.directory().string() + "\n"))
        << run.out;
}

// A folder that holds no database (a profile's parent folder, an old-format database) or
// does not exist is refused with a message naming it; nothing is written there.
TEST_F(CliTest, FolderWithoutADatabaseIsRefusedAndLeftAsItWas) {
    const struct {
        const char* name;
        std::vector<std::string> files;  // empty: the folder does not exist
        std::string language;
        std::string message;  // %s: the folder
    } cases[] = {
        {"missing folder",
         {},
         "en",
         "error: The folder %s holds no certificate database (cert9.db and key4.db).\n"},
        {"folder without a database",
         {"profiles.ini"},
         "en",
         "error: The folder %s holds no certificate database (cert9.db and key4.db).\n"},
        {"old-format database",
         {"cert8.db", "key3.db", "secmod.db"},
         "hu",
         "hiba: A(z) %s mappa nem tartalmaz tan\xC3\xBAs\xC3\xADtv\xC3\xA1ny-adatb\xC3\xA1zist "
         "(cert9.db \xC3\xA9s key4.db).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = Path(c.name);
        for (const std::string& file : c.files) {
            std::filesystem::create_directories(folder);
            WriteFile(folder / file, std::string("placeholder"));
        }
        const size_t eventsBefore = EventTexts("error").size();

        const Run run = RunCli({"--nssdb", folder.string(), "--dry-run", "--lang", c.language});

        EXPECT_EQ(run.exitCode, 1);
        std::string expected = c.message;
        expected.replace(expected.find("%s"), 2, folder.string());
        EXPECT_EQ(run.err, expected);
        const std::vector<std::string> errors = EventTexts("error");
        ASSERT_EQ(errors.size(), eventsBefore + 1);
        EXPECT_EQ(errors.back(), "The folder " + folder.string() +
                                     " holds no certificate database (cert9.db and key4.db).");
        if (c.files.empty()) {
            EXPECT_FALSE(std::filesystem::exists(folder));
        } else {
            size_t entries = 0;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                ++entries;
                EXPECT_EQ(std::filesystem::file_size(entry.path()), 11u) << entry.path();
            }
            EXPECT_EQ(entries, c.files.size());
        }
    }
}

// Collecting and a dry run only read the database: NSS does not even write the module list
// that a read-write open would create.
TEST_F(CliPersonalStoreTest, DryRunOpensTheDatabaseReadOnly) {
    std::filesystem::remove(database.directory() / "pkcs11.txt");
    const std::string certificatesBefore = ReadFileText(database.directory() / "cert9.db");

    const Run run = RunCli({"--nssdb", database.directory().string(), "--dry-run"});

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "[x] 1.")) << run.out;
    EXPECT_FALSE(std::filesystem::exists(database.directory() / "pkcs11.txt"));
    EXPECT_EQ(ReadFileText(database.directory() / "cert9.db"), certificatesBefore);
}

// Another program in the middle of writing to the database (an exclusive SQLite lock on
// cert9.db): the run names the database and says that it is in use, in both languages,
// instead of NSS's "bad database".
TEST_F(CliPersonalStoreTest, DatabaseInUseByAnotherProgramIsToldSo) {
    const std::string script =
        "import sqlite3, sys, pathlib\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute('BEGIN EXCLUSIVE')\n"
        "pathlib.Path(sys.argv[2]).touch()\n"
        "sys.stdin.read()\n";
    const BackgroundProcess writer(
        {SystemPython(), "-c", script, (database.directory() / "cert9.db").string(),
         Path("locked").string()},
        folder.path(), Path("locked"));
    const struct {
        const char* language;
        const char* text;
    } cases[] = {{"en", "is in use by another program"}, {"hu", "egy m\xC3\xA1sik program"}};
    for (const auto& c : cases) {
        const Run run =
            RunCli({"--nssdb", database.directory().string(), "--dry-run", "--lang", c.language});
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, c.text)) << run.err;
        EXPECT_TRUE(Contains(run.err, database.directory().string())) << run.err;
    }
}
