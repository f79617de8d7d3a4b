/*
 * Checks the written report of a renewal run from the run's records down to the bytes on disk.
 * BuildResultReport turns processed certificates and applied changes into rows, ResultReportLines
 * lays the rows out as label and value lines, ResultReportFileText joins those into the file's
 * text, and SaveResultReport writes it. Tests of the layout start from handmade rows, while tests
 * of the building start from generated certificates. The report language is state shared by the
 * process, so the fixture sets English before and after each test, and it gives each test a
 * temporary directory of its own.
 */
#include "app/ResultReport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "TestCertificates.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "platform/MessageBox.h"
#include "platform/SystemError.h"

namespace {

using Lines = std::vector<std::string>;
using VtrCommon::Language;

// Made-up fingerprints of 40 characters. The layout tests only pass them through as text, so no
// certificate needs to match them.
const std::string kOldFp1 = "1111111111111111111111111111111111111111";
const std::string kNewFp1 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kOldFp2 = "2222222222222222222222222222222222222222";

// A renewed row without place or reason. With nothing to say about where it went, it gives just
// four labels and four values, 8 lines, and no Result pair.
ResultReportRow DoneRow(const std::string& oldFp, const std::string& newFp) {
    ResultReportRow row;
    row.succeeded = true;
    row.oldDescription = "Signing certificate - Subject: Test User";
    row.oldFingerprint = oldFp;
    row.newDescription = "Signing certificate - Subject: Test User";
    row.newFingerprint = newFp;
    return row;
}

// Failed writing /tmp/user_20281214.p12, as a PKCS#12 renewal fails when the name is taken.
ResultReportRow FailedRow(const std::string& oldFp) {
    // succeeded stays false and the new description and fingerprint stay empty, which is what a
    // failed row must look like to the layout.
    ResultReportRow row;
    row.oldDescription = "Encryption certificate - Subject: Test User";
    row.oldFingerprint = oldFp;
    // The path is given twice on purpose of the wording: the reason names the file that was in the
    // way, and where names the place of the failure. Both appear in the expected sentence.
    row.reason = {FailureKind::NewFileTaken, "/tmp/user_20281214.p12", {}};
    row.place = ChangePlace::NewFile;
    row.where = "/tmp/user_20281214.p12";
    return row;
}

// Reads in binary mode so that CR LF line ends are compared byte for byte. A file that cannot be
// opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ResultReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VtrCommon::SetLanguage(Language::English);
        // mkdtemp writes the final name over the XXXXXX, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/certrefresh-report-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        VtrCommon::SetLanguage(Language::English);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

TEST_F(ResultReportTest, OneDoneRowHasFourLabelledValuesAndNoSeparator) {
    const ResultReport report{{DoneRow(kOldFp1, kNewFp1)}, {}};
    EXPECT_EQ(ResultReportLines(report),
              (Lines{"Old certificate", "Signing certificate - Subject: Test User",
                     "Fingerprint of old certificate", kOldFp1, "New certificate",
                     "Signing certificate - Subject: Test User", "Fingerprint of new certificate",
                     kNewFp1}));
}

// A failed row leaves the new values empty and ends with its result: failed, where and why,
// in the report's language; without a known place or reason it still says "failed".
TEST_F(ResultReportTest, FailedRowIsMarkedFailedWithWhereAndWhy) {
    ResultReportRow unknownPlace = FailedRow(kOldFp2);
    // Only where is cleared; place still says NewFile. The expected texts then name no place, so
    // an empty where is enough to leave it out.
    unknownPlace.where.clear();
    ResultReportRow unknown = unknownPlace;
    unknown.reason = {};
    ResultReportRow store = FailedRow(kOldFp2);
    store.place = ChangePlace::PersonalStore;
    store.where = "sql:/home/user/.pki/nssdb";
    store.reason = {FailureKind::StoreError, {}, "PK11_ImportCert: SEC_ERROR_READ_ONLY"};
    // result is the value after the Result label in the full report; line is the one-line form
    // that ResultReportFailureLine gives for the same row.
    struct Case {
        Language language;
        ResultReportRow row;
        std::string result;
        std::string line;
    };
    const std::string description = "Encryption certificate - Subject: Test User";
    // The reason is worded in the report's language; the library's own words follow as they are.
    const std::string taken =
        "the file /tmp/user_20281214.p12 already exists and does not hold the renewed "
        "certificate; it was left as it is";
    const std::string takenHu =
        "a(z) /tmp/user_20281214.p12 fájl már létezik, és nem a "
        "megújított tanúsítványt tartalmazza; változatlanul maradt";
    // Four rows in two languages. The two forms differ in more than their first word: without a
    // place, the Hungarian result still labels its reason with "ok:", while the one-line form puts
    // the reason straight after the fingerprint and a colon.
    for (const Case& c : {
             Case{Language::English, FailedRow(kOldFp2),
                  "failed in the new file /tmp/user_20281214.p12: " + taken,
                  "Failed: " + description + " (" + kOldFp2 +
                      ") in the new file /tmp/user_20281214.p12: " + taken},
             Case{Language::Hungarian, FailedRow(kOldFp2),
                  "sikertelen, hely: az új fájl (/tmp/user_20281214.p12), ok: " + takenHu,
                  "Sikertelen: " + description + " (" + kOldFp2 +
                      "), hely: az új fájl (/tmp/user_20281214.p12), ok: " + takenHu},
             Case{Language::English, store,
                  "failed in the personal store sql:/home/user/.pki/nssdb: "
                  "the personal store reported an error: PK11_ImportCert: SEC_ERROR_READ_ONLY",
                  "Failed: " + description + " (" + kOldFp2 +
                      ") in the personal store sql:/home/user/.pki/nssdb: the personal store "
                      "reported an error: PK11_ImportCert: SEC_ERROR_READ_ONLY"},
             Case{Language::Hungarian, store,
                  "sikertelen, hely: a személyes tároló (sql:/home/user/.pki/nssdb), ok: a "
                  "személyes tároló hibát jelzett: PK11_ImportCert: SEC_ERROR_READ_ONLY",
                  "Sikertelen: " + description + " (" + kOldFp2 +
                      "), hely: a személyes tároló (sql:/home/user/.pki/nssdb), ok: a személyes "
                      "tároló hibát jelzett: PK11_ImportCert: SEC_ERROR_READ_ONLY"},
             Case{Language::English, unknownPlace, "failed: " + taken,
                  "Failed: " + description + " (" + kOldFp2 + "): " + taken},
             Case{Language::Hungarian, unknownPlace, "sikertelen, ok: " + takenHu,
                  "Sikertelen: " + description + " (" + kOldFp2 + "): " + takenHu},
             Case{Language::English, unknown, "failed",
                  "Failed: " + description + " (" + kOldFp2 + ")"},
             Case{Language::Hungarian, unknown, "sikertelen",
                  "Sikertelen: " + description + " (" + kOldFp2 + ")"},
         }) {
        SCOPED_TRACE(c.result);
        VtrCommon::SetLanguage(c.language);
        const Lines lines = ResultReportLines({{c.row}, {}});
        // Four label and value pairs make 8 lines and the Result pair makes 10. The empty new
        // values at 5 and 7 keep their lines, so later positions do not shift.
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(lines[5], "");
        EXPECT_EQ(lines[7], "");
        EXPECT_EQ(lines[8], c.language == Language::English ? "Result" : "Eredmény");
        EXPECT_EQ(lines[9], c.result);
        EXPECT_EQ(ResultReportFailureLine(c.row), c.line);
    }
}

TEST_F(ResultReportTest, RowsAreSeparatedByHyphenLines) {
    const ResultReport report{
        {DoneRow(kOldFp1, kNewFp1), FailedRow(kOldFp2), DoneRow(kOldFp2, kNewFp1)}, {}};
    const Lines lines = ResultReportLines(report);
    // Three rows of 8 lines, 2 more for the failed row's Result pair and 2 separators make 28. The
    // first row fills 0 to 7, the failed one 9 to 18 and the last 20 to 27, which puts the
    // separators at 8 and 19.
    ASSERT_EQ(lines.size(), 3u * 8u + 2u + 2u);
    EXPECT_EQ(lines[8], "----------------");
    EXPECT_EQ(lines[19], "----------------");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "----------------"), 2);
}

TEST_F(ResultReportTest, NewPfxFileEndsTheReportOnlyWhenWritten) {
    struct Case {
        std::string path;
        size_t lineCount;
    };
    // Without a new file the report stops after the row's 8 lines; with one, a label and the path
    // follow directly, with no hyphen line before them.
    for (const Case& c : {Case{"", 8u}, Case{"/home/user/alice_2025.pfx", 10u}}) {
        const ResultReport report{{DoneRow(kOldFp1, kNewFp1)},
                                  c.path.empty() ? Lines{} : Lines{c.path}};
        const Lines lines = ResultReportLines(report);
        ASSERT_EQ(lines.size(), c.lineCount) << c.path;
        if (!c.path.empty()) {
            EXPECT_EQ(lines[8], "New PFX, P12 file");
            EXPECT_EQ(lines[9], c.path);
        }
    }
}

// A run over every store renews two PKCS#12 files: each row says which new file it went to,
// and the report names both files, not only the last one written.
TEST_F(ResultReportTest, EveryRenewedFileOfARunIsNamedWithItsRow) {
    const X509Ptr first = MakeTestCertificate("First User");
    const X509Ptr second = MakeTestCertificate("Second User");
    const X509Ptr firstNew = MakeTestCertificate("First User Renewed");
    const X509Ptr secondNew = MakeTestCertificate("Second User Renewed");
    RenewalOutcome outcome;
    outcome.processedCertificates = {first.get(), second.get()};
    const std::string firstFile = "/home/user/a/user_20281214.p12";
    const std::string secondFile = "/home/user/b/user_20281214.p12";
    // Records each renewal the way the apply step's outcome holds it: an entry from old to new
    // fingerprint, and a change that says which file the renewal was written to.
    for (const auto& [old, renewed, file] :
         {std::tuple{first.get(), firstNew.get(), firstFile},
          std::tuple{second.get(), secondNew.get(), secondFile}}) {
        outcome.renewedFingerprints[GetCertificateFingerprint(old)] =
            GetCertificateFingerprint(renewed);
        AppliedChange change;
        change.oldFingerprint = GetCertificateFingerprint(old);
        change.succeeded = true;
        change.place = ChangePlace::NewFile;
        change.where = file;
        outcome.changes.push_back(change);
    }
    // What the run's outcome kept: the last file written.
    outcome.newFile = secondFile;
    const NewCertificateMap newCertificates =
        BuildFingerprintMap({firstNew.get(), secondNew.get()});

    const ResultReport report =
        BuildResultReport(newCertificates, outcome, &DescribeTestCertificate);
    // The list has to come from the changes, since outcome.newFile knows only the second file. It
    // keeps the order of the changes, whatever order the rows take from the certificate set.
    EXPECT_EQ(report.newFiles, (Lines{firstFile, secondFile}));
    const Lines lines = ResultReportLines(report);
    std::map<std::string, std::string> resultOf;  // old fingerprint -> its Result line
    // Rows follow pointer order, which differs from run to run, so results are looked up by
    // fingerprint. From the old fingerprint's label at i, its value is at i + 1, the two pairs for
    // the new certificate fill i + 2 to i + 5, and the Result label and text are at i + 6 and i +
    // 7.
    for (size_t i = 0; i + 9 < lines.size(); ++i) {
        if (lines[i] == "Fingerprint of old certificate" && lines[i + 6] == "Result") {
            resultOf[lines[i + 1]] = lines[i + 7];
        }
    }
    EXPECT_EQ(
        resultOf,
        (std::map<std::string, std::string>{
            {GetCertificateFingerprint(first.get()), "renewed in the new file " + firstFile},
            {GetCertificateFingerprint(second.get()), "renewed in the new file " + secondFile}}));
    ASSERT_GE(lines.size(), 4u);
    // Each file gets a label of its own, so two files end the report with four lines.
    EXPECT_EQ(Lines(lines.end() - 4, lines.end()),
              (Lines{"New PFX, P12 file", firstFile, "New PFX, P12 file", secondFile}));
}

TEST_F(ResultReportTest, HungarianReportHasHungarianLabels) {
    VtrCommon::SetLanguage(Language::Hungarian);
    const ResultReport report{{DoneRow(kOldFp1, kNewFp1)}, {"/tmp/új.pfx"}};
    const Lines lines = ResultReportLines(report);
    // The labels change with the language but the layout does not: 8 lines for the row and 2 for
    // the new file, at the same positions as in English.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Régi tanúsítvány");
    EXPECT_EQ(lines[2], "Régi tanúsítvány ujjlenyomata");
    EXPECT_EQ(lines[4], "Új tanúsítvány");
    EXPECT_EQ(lines[6], "Új tanúsítvány ujjlenyomata");
    EXPECT_EQ(lines[8], "Új PFX, P12 fájl");
}

TEST_F(ResultReportTest, FileTextIsUtf8WithCrLfAfterEveryLineAndNoByteOrderMark) {
    // Ú is the two bytes C3 9A in UTF-8 and j is 6A, and nothing comes before them. The empty line
    // becomes a bare CR LF, and the last line is ended as well.
    EXPECT_EQ(ResultReportFileText({"Új", "", "x"}), "\xC3\x9A\x6A\r\n\r\nx\r\n");
    EXPECT_EQ(ResultReportFileText({}), "");
}

TEST_F(ResultReportTest, BuildsRowsFromTheRenewalRecords) {
    const X509Ptr oldDone = MakeTestCertificate("Done User");
    const X509Ptr oldFailed = MakeTestCertificate("Failed User");
    const X509Ptr oldUnknownNew = MakeTestCertificate("Unknown New");
    const X509Ptr renewed = MakeTestCertificate("Done User Renewed");
    const NewCertificateMap newCertificates = BuildFingerprintMap({renewed.get()});
    const std::string renewedFp = GetCertificateFingerprint(renewed.get());
    // Has the form of a fingerprint but belongs to no certificate in newCertificates, so the
    // lookup of the new certificate must miss.
    const std::string missingFp(40, 'f');
    const CertificateSet processed{oldDone.get(), oldFailed.get(), oldUnknownNew.get()};
    // oldFailed has no entry here. This overload is given no changes, so the missing entry is what
    // makes its row a failed one.
    const std::map<std::string, std::string> renewedFingerprints{
        {GetCertificateFingerprint(oldDone.get()), renewedFp},
        {GetCertificateFingerprint(oldUnknownNew.get()), missingFp}};

    const ResultReport report = BuildResultReport(newCertificates, processed, renewedFingerprints,
                                                  "", &DescribeTestCertificate);
    ASSERT_EQ(report.rows.size(), 3u);
    // Rows follow the set's order.
    auto it = processed.begin();
    // A row holds no pointer to its certificate, so the set is walked in step with the rows to
    // know which certificate each row should describe.
    for (const ResultReportRow& row : report.rows) {
        X509* old = *it++;
        EXPECT_EQ(row.oldFingerprint, GetCertificateFingerprint(old));
        EXPECT_EQ(row.oldDescription, DescribeTestCertificate(old));
        if (old == oldDone.get()) {
            EXPECT_TRUE(row.succeeded);
            EXPECT_EQ(row.newFingerprint, renewedFp);
            EXPECT_EQ(row.newDescription, "Test certificate: Done User Renewed");
        } else if (old == oldUnknownNew.get()) {
            // Replaced, but the new certificate is not in the map: no description.
            EXPECT_TRUE(row.succeeded);
            EXPECT_EQ(row.newFingerprint, missingFp);
            EXPECT_EQ(row.newDescription, "");
        } else {
            EXPECT_FALSE(row.succeeded);
            EXPECT_EQ(row.newFingerprint, "");
            EXPECT_EQ(row.newDescription, "");
        }
    }
}

// From the apply step's outcome a failed row takes the failed change's place and reason,
// found by the old certificate's fingerprint; a done row takes its change's place only.
TEST_F(ResultReportTest, FailedRowsTakeWhereAndWhyFromTheOutcome) {
    const X509Ptr oldDone = MakeTestCertificate("Done User");
    const X509Ptr oldFailed = MakeTestCertificate("Failed User");
    const X509Ptr renewed = MakeTestCertificate("Done User Renewed");
    RenewalOutcome outcome;
    outcome.processedCertificates = {oldDone.get(), oldFailed.get()};
    // Only the renewed certificate gets an entry; the failed one is known from its change alone.
    outcome.renewedFingerprints[GetCertificateFingerprint(oldDone.get())] =
        GetCertificateFingerprint(renewed.get());
    AppliedChange done;
    done.oldFingerprint = GetCertificateFingerprint(oldDone.get());
    done.succeeded = true;
    done.where = "sql:/home/user/.pki/nssdb";
    AppliedChange failed;
    failed.row = 1;
    failed.oldFingerprint = GetCertificateFingerprint(oldFailed.get());
    failed.what = "PK11_ImportCert";
    failed.reason = {FailureKind::StoreError, {}, "the database is read-only"};
    failed.where = "sql:/home/user/.pki/nssdb";
    outcome.changes = {done, failed};

    const ResultReport report =
        BuildResultReport(BuildFingerprintMap({renewed.get()}), outcome, &DescribeTestCertificate);
    ASSERT_EQ(report.rows.size(), 2u);
    // The order of the two rows depends on where the certificates lie in memory, so each row is
    // recognised by its old fingerprint.
    for (const ResultReportRow& row : report.rows) {
        SCOPED_TRACE(row.oldDescription);
        if (row.oldFingerprint == done.oldFingerprint) {
            EXPECT_TRUE(row.succeeded);
            EXPECT_TRUE(row.reason.empty());
            EXPECT_EQ(row.where, "sql:/home/user/.pki/nssdb");
        } else {
            EXPECT_FALSE(row.succeeded);
            EXPECT_EQ(row.reason.kind, FailureKind::StoreError);
            EXPECT_EQ(row.reason.detail, "the database is read-only");
            // Neither change sets a place, so the personal store is the default that shows here.
            EXPECT_EQ(row.place, ChangePlace::PersonalStore);
            EXPECT_EQ(row.where, "sql:/home/user/.pki/nssdb");
        }
    }
}

// The same certificate held in two stores is two rows: when its replacement failed in one
// store and succeeded in the other, the report says so for each, not "renewed" twice.
TEST_F(ResultReportTest, TheSameCertificateInTwoStoresKeepsEachOutcome) {
    const X509Ptr inShared = MakeTestCertificate("Twice Held");
    // The copy is a second object with the same content: the set keeps both pointers, while their
    // fingerprints are equal.
    const X509Ptr inProfile(X509_dup(inShared.get()));
    const X509Ptr renewed = MakeTestCertificate("Twice Held Renewed");
    const std::string oldFp = GetCertificateFingerprint(inShared.get());
    RenewalOutcome outcome;
    outcome.processedCertificates = {inShared.get(), inProfile.get()};
    // One entry serves both copies, as the map is keyed by fingerprint. Judged by this map alone
    // both rows would count as renewed, so the outcome of each has to come from the changes.
    outcome.renewedFingerprints[oldFp] = GetCertificateFingerprint(renewed.get());
    // Either order of the changes: the rows follow the set's pointer order.
    for (const bool failedFirst : {false, true}) {
        SCOPED_TRACE(failedFirst);
        AppliedChange done;
        done.oldFingerprint = oldFp;
        done.succeeded = true;
        done.where = "sql:/home/user/.pki/nssdb";
        AppliedChange failed;
        failed.row = 1;
        failed.oldFingerprint = oldFp;
        failed.what = "PK11_ImportCert";
        failed.reason = {FailureKind::StoreError, {}, "the database is read-only"};
        failed.where = "sql:/home/user/.mozilla/firefox/x7y8.default-release";
        // The changes cannot be tied to a certificate object, only to the shared fingerprint.
        // Trying both orders shows that neither the first nor the last change wins for both rows.
        outcome.changes = failedFirst ? std::vector{failed, done} : std::vector{done, failed};

        const ResultReport report = BuildResultReport(BuildFingerprintMap({renewed.get()}), outcome,
                                                      &DescribeTestCertificate);
        ASSERT_EQ(report.rows.size(), 2u);
        std::map<std::string, bool> succeededIn;
        for (const ResultReportRow& row : report.rows) {
            // Keyed by store, because the fingerprint is the same in both rows. If both rows took
            // the same change, the map would end with one entry and the comparison below would
            // fail.
            succeededIn[row.where] = row.succeeded;
            if (!row.succeeded) {
                EXPECT_EQ(row.reason.detail, "the database is read-only");
                // The map does hold a new fingerprint for this certificate, but it belongs to the
                // other store's renewal and must not show in the failed row.
                EXPECT_TRUE(row.newFingerprint.empty());
            } else {
                EXPECT_TRUE(row.reason.empty());
                EXPECT_EQ(row.newFingerprint, GetCertificateFingerprint(renewed.get()));
            }
        }
        EXPECT_EQ(succeededIn,
                  (std::map<std::string, bool>{
                      {"sql:/home/user/.pki/nssdb", true},
                      {"sql:/home/user/.mozilla/firefox/x7y8.default-release", false}}));
    }
}

TEST_F(ResultReportTest, SaveCreatesOrReplacesTheFile) {
    const auto path = dir_ / "veltrano_certificate_renewal.txt";
    {
        std::ofstream old(path, std::ios::binary);
        // The old content is longer than the new report, so any tail left over from it would show
        // in the comparison. The block closes the stream, which puts the bytes in the file before
        // the save.
        old << std::string(500, 'x');
    }
    const Lines lines = ResultReportLines({{FailedRow(kOldFp2)}, {}});
    ASSERT_TRUE(SaveResultReport(path.string(), lines, true));
    EXPECT_EQ(ReadFile(path), ResultReportFileText(lines));
}

// A save that fails half way (here the file size limit stops the writing) leaves the old
// file exactly as it was and no temporary file behind. Run in a child process, which keeps
// the limit to itself.
TEST_F(ResultReportTest, FailedSaveLeavesTheOldFileWhole) {
    const auto path = dir_ / "report.txt";
    const std::string old(500, 'x');
    {
        std::ofstream out(path, std::ios::binary);
        out << old;
    }
    // 200 lines of 60 characters, each with CR LF, come to 12,400 bytes, far over the limit of
    // 1000 set below.
    const Lines lines(200, std::string(60, 'r'));

    // Past the limit the system sends SIGXFSZ, which by default ends the process; ignored, it lets
    // the write fail with an error that the save can handle. Exit code 10 means the limit was not
    // set, 11 that the save claimed success, and 0 that it returned false. _Exit leaves without
    // running exit handlers or destructors in the child.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = 1000;
            limit.rlim_max = 1000;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
            std::_Exit(SaveResultReport(path.string(), lines, false) ? 11 : 0);
        },
        ::testing::ExitedWithCode(0), "");

    // The child worked on the same directory, so the parent can check here what it left behind.
    EXPECT_EQ(ReadFile(path), old);
    // Counts the directory's entries: report.txt must be the only one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              1);
}

// Saving keeps the mode of the file it replaces and goes through a symbolic link to the file
// the link names.
TEST_F(ResultReportTest, SaveReplacesTheFileALinkNamesAndKeepsItsMode) {
    const auto real = dir_ / "real.txt";
    const auto link = dir_ / "link.txt";
    {
        std::ofstream out(real, std::ios::binary);
        out << "old";
    }
    // A mode that a newly created file would not usually have, so it can only be there after the
    // save if it was carried over.
    std::filesystem::permissions(real, std::filesystem::perms(0640));
    std::filesystem::create_symlink(real, link);
    const Lines lines = ResultReportLines({{FailedRow(kOldFp2)}, {}});

    ASSERT_TRUE(SaveResultReport(link.string(), lines, false));

    // Renaming a new file onto the link's own path would replace the link and leave real.txt with
    // its old text; this check and the next would both catch that.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFile(real), ResultReportFileText(lines));
    EXPECT_EQ(std::filesystem::status(real).permissions(), std::filesystem::perms(0640));
}

TEST_F(ResultReportTest, FileThatCannotBeCreatedIsReportedWithTheSystemText) {
    const auto log = dir_ / "events.log";
    // Set before the event source is opened, so that the events of this test go to a file in its
    // own directory, where they can be read back.
    setenv("CERTREFRESH_EVENT_LOG", log.c_str(), 1);
    OpenEventSource("certrefresh-test");
    std::vector<std::pair<std::string, MessageIcon>> shown;
    // The handler stands in for a real message box and keeps a reference to shown, so it has to be
    // removed before shown goes out of scope.
    SetMessageBoxHandler(
        [&shown](const std::string& text, MessageIcon icon) { shown.emplace_back(text, icon); });

    // The directory "missing" does not exist, so the file cannot be created and the system reports
    // ENOENT.
    EXPECT_FALSE(SaveResultReport((dir_ / "missing" / "report.txt").string(), {"line"}, true));

    SetMessageBoxHandler(nullptr);
    // The log is closed and the variable removed before the checks, so a failed ASSERT below
    // cannot leave either to later tests.
    CloseEventSource();
    unsetenv("CERTREFRESH_EVENT_LOG");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, GetSystemErrorText(ENOENT));
    EXPECT_EQ(shown[0].second, MessageIcon::Error);
    const std::string events = ReadFile(log);
    // The line end is part of the search, so the error number has to match in full: a 2 would not
    // be found at the start of 20.
    EXPECT_NE(events.find(" error open error: " + std::to_string(ENOENT) + "\n"), std::string::npos)
        << events;
}

}  // namespace
