#include <rapidjson/document.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <regex>
#include <sstream>

#include "CliTestKit.h"
#include "certs/CertificateDescription.h"
#include "certs/CommonName.h"
#include "certs/Fingerprint.h"
#include "cli/CliMain.h"
#include "robustness/MountedFolder.h"
#include "stores/Pkcs12Rewrite.h"

using namespace TestSupport;

namespace {

// The JSON Schema the man page documents, between its two marker comments.
std::string SchemaFromManPage() {
    const std::string page = ReadFileText(CERTREFRESH_CLI_MAN_PAGE);
    const std::string begin = ".\\\" BEGIN JSON SCHEMA\n";
    const size_t from = page.find(begin);
    const size_t to = page.find(".\\\" END JSON SCHEMA");
    if (from == std::string::npos || to == std::string::npos) return {};
    return page.substr(from + begin.size(), to - from - begin.size());
}

// Parses standard output as one JSON document and checks it against the documented
// schema; the errors of either step are returned as text (empty when valid).
std::string Validate(const std::string& text, rapidjson::Document& document) {
    rapidjson::Document schemaDocument;
    schemaDocument.Parse(SchemaFromManPage().c_str());
    if (schemaDocument.HasParseError()) return "the man page's schema is not JSON";
    const rapidjson::SchemaDocument schema(schemaDocument);
    document.Parse(text.c_str());
    if (document.HasParseError()) return "standard output is not one JSON document: " + text;
    rapidjson::SchemaValidator validator(schema);
    if (document.Accept(validator)) return {};
    rapidjson::StringBuffer where;
    validator.GetInvalidDocumentPointer().StringifyUriFragment(where);
    return std::string("invalid at ") + where.GetString() + " (" +
           validator.GetInvalidSchemaKeyword() + "): " + text;
}

std::string String(const rapidjson::Value& value) {
    return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : "";
}

// The exit statuses a text lists as "<digit>" entries in the way it formats them.
std::set<int> Statuses(const std::string& text, const std::regex& entry) {
    std::set<int> statuses;
    for (const std::string& line : Lines(text)) {
        std::smatch match;
        if (std::regex_search(line, match, entry)) statuses.insert(std::stoi(match[1]));
    }
    return statuses;
}

// A PKCS#12 file whose certificate is renewed by the ZIP file renewed.zip; unrelated.zip
// holds only a certificate of another key.
class CliOutcomeTest : public CliTest {
  protected:
    CliOutcomeTest() : authority(AcceptedAuthority()), key(GetTestKey(KeyType::Rsa2048, 94)) {
        oldCertificate = IssueUserCertificate(authority, key, "Pfx User", 300, 20);
        newCertificate = IssueUserCertificate(authority, key, "Pfx User", 1, 700);
        unrelated =
            IssueUserCertificate(authority, GetTestKey(KeyType::Rsa2048, 97), "Someone", 1, 700);
        WriteCertificateZip(Path("renewed.zip"), {newCertificate.get()});
        WriteCertificateZip(Path("unrelated.zip"), {unrelated.get()});
        WritePkcs12WithOpenssl(Path("user.p12"), key, oldCertificate.get(), "s3cret");
        WriteFile(Path("password.txt"), std::string("s3cret\n"));
    }

    std::vector<std::string> PfxArguments(const std::string& zip = "renewed.zip") {
        return {"--pfx",           Path("user.p12").string(),
                "--password-file", Path("password.txt").string(),
                "--zip",           Path(zip).string()};
    }

    std::vector<std::string> With(std::vector<std::string> arguments,
                                  const std::vector<std::string>& more) {
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    // Places a folder where the renewed file would be written, so that writing it fails.
    std::string BlockRenewedFile() {
        const std::optional<std::string> target =
            RenewedPkcs12Path(Path("user.p12").string(), X509_get0_notAfter(newCertificate.get()));
        EXPECT_TRUE(target);
        std::filesystem::create_directories(std::filesystem::path(*target) / "in-the-way");
        return *target;
    }

    std::string OldFp() const { return GetCertificateFingerprint(oldCertificate.get()); }
    std::string NewFp() const { return GetCertificateFingerprint(newCertificate.get()); }

    TestAuthority authority;
    EVP_PKEY* key;
    X509Ptr oldCertificate, newCertificate, unrelated;
};

// Answers the y/N question with "y" after running a hook.
class HookedTerminal final : public Terminal {
  public:
    explicit HookedTerminal(std::function<void()> beforeAnswer)
        : beforeAnswer_(std::move(beforeAnswer)) {}
    bool IsInteractive() const override { return false; }
    std::optional<std::string> ReadLine(const std::string&, bool) override {
        beforeAnswer_();
        return "y";
    }

  private:
    std::function<void()> beforeAnswer_;
};

struct StatusCase {
    const char* name;
    std::vector<std::string> extra;  // after the PFX arguments
    const char* zip;
    std::string input;
    int status;
};

}  // namespace

// Each exit status, from the situation that gives it.
TEST_F(CliOutcomeTest, ExitStatusTellsWhatHappened) {
    const StatusCase cases[] = {
        {"dry run with proposals", {"--dry-run"}, "renewed.zip", "", 0},
        {"declined", {}, "renewed.zip", "n\n", 1},
        {"end of input at the question", {}, "renewed.zip", "", 1},
        {"unknown option", {"--bogus"}, "renewed.zip", "", 2},
        {"report that cannot be written",
         {"--yes", "--report", Path("no-such-folder/report.txt").string()},
         "renewed.zip",
         "",
         3},
        {"nothing to renew", {"--yes"}, "unrelated.zip", "", 4},
        {"nothing to renew, dry run", {"--dry-run"}, "unrelated.zip", "", 4},
        {"renewed", {"--yes"}, "renewed.zip", "", 0},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = RunCli(With(PfxArguments(c.zip), c.extra), c.input);
        EXPECT_EQ(run.exitCode, c.status) << run.out << run.err;
    }

    std::filesystem::remove(
        *RenewedPkcs12Path(Path("user.p12").string(), X509_get0_notAfter(newCertificate.get())));
    BlockRenewedFile();
    const Run failed = RunCli(With(PfxArguments(), {"--yes"}));
    EXPECT_EQ(failed.exitCode, 3) << failed.out << failed.err;
}

// --help, the man page and the README list the same statuses.
TEST_F(CliOutcomeTest, HelpManPageAndReadmeListTheSameStatuses) {
    const Run help = RunCli({"--help"});
    ASSERT_EQ(help.exitCode, 0);
    const std::string helpTable = help.out.substr(help.out.find("Exit status:"));
    const std::set<int> expected = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(Statuses(helpTable, std::regex("^  ([0-9])  ")), expected) << help.out;

    const std::string page = ReadFileText(CERTREFRESH_CLI_MAN_PAGE);
    const std::string manTable = page.substr(
        page.find(".SH EXIT STATUS"), page.find(".SH JSON OUTPUT") - page.find(".SH EXIT STATUS"));
    EXPECT_EQ(Statuses(manTable, std::regex("^\\.B ([0-9])$")), expected) << manTable;

    const std::string readme = ReadFileText(CERTREFRESH_README);
    const size_t table = readme.find("| Exit status |");
    ASSERT_NE(table, std::string::npos);
    EXPECT_EQ(Statuses(readme.substr(table, readme.find("\n\n", table) - table),
                       std::regex("^\\| ([0-9]) \\|")),
              expected);

    // --report and --only are described alike in both.
    EXPECT_TRUE(Contains(help.out, "personal store and PFX file only")) << help.out;
    EXPECT_TRUE(Contains(page, "Personal store and PFX file only")) << page;
    EXPECT_TRUE(Contains(help.out, "card key without certificate, new certificate")) << help.out;
    EXPECT_TRUE(Contains(page, "card key without certificate, new\ncertificate")) << page;
}

// A renewal names where the new certificate went; a failed one names the certificate, the
// file and why.
TEST_F(CliOutcomeTest, ChangeLinesNameThePlaceAndTheReason) {
    const std::string description = GetCertificateDescription(oldCertificate.get());
    const std::string target = BlockRenewedFile();

    const Run failed = RunCli(With(PfxArguments(), {"--yes"}));

    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_TRUE(Contains(failed.err, "error: Failed: " + description + " (" + OldFp() +
                                         ") in the new file " + target + ": the file " + target +
                                         " already exists and does not hold the renewed "
                                         "certificate; it was left as it is\n"))
        << failed.err;

    std::filesystem::remove_all(target);
    const Run renewed = RunCli(With(PfxArguments(), {"--yes"}));
    ASSERT_EQ(renewed.exitCode, 0) << renewed.err;
    EXPECT_TRUE(Contains(renewed.out, "Renewed: " + description + " (" + OldFp() +
                                          "), new certificate " + NewFp() + " in the new file " +
                                          target + "\n"))
        << renewed.out;
}

// Files that cannot be used are named with the reason, and a missing password is asked for
// by name instead of ending silently.
TEST_F(CliOutcomeTest, FileErrorsNameThePathAndTheReason) {
    const Run missingZip =
        RunCli({"--pfx", Path("user.p12").string(), "--password-file",
                Path("password.txt").string(), "--zip", Path("missing.zip").string()});
    EXPECT_EQ(missingZip.exitCode, 1);
    EXPECT_EQ(missingZip.err, "error: Cannot read " + Path("missing.zip").string() +
                                  ": No such file or directory\n");

    const Run folderAsPfx = RunCli({"--pfx", folder.path().string()});
    EXPECT_EQ(folderAsPfx.exitCode, 1);
    EXPECT_EQ(folderAsPfx.err,
              "error: Cannot read " + folder.path().string() + ": Is a directory\n");

    const Run noPassword = RunCli({"--pfx", Path("user.p12").string()});
    EXPECT_EQ(noPassword.exitCode, 1);
    EXPECT_TRUE(Contains(noPassword.err,
                         "error: A password is needed for user.p12: give --password-file FILE, "
                         "or answer on a terminal.\n"))
        << noPassword.err;

    const Run unwritableReport =
        RunCli(With(PfxArguments(), {"--yes", "--report", Path("none/report.txt").string()}));
    EXPECT_EQ(unwritableReport.exitCode, 3);
    EXPECT_TRUE(Contains(unwritableReport.err, "error: Cannot write the report " +
                                                   Path("none/report.txt").string() +
                                                   ": No such file or directory\n"))
        << unwritableReport.err;
}

// With --lang hu the questions, the state words and the change lines are Hungarian.
TEST_F(CliOutcomeTest, HungarianPromptsAndLines) {
    const Run run = RunCli(
        {"--lang", "hu", "--pfx", Path("user.p12").string(), "--zip", Path("renewed.zip").string()},
        "s3cret\ni\n");

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "user.p12 jelszava: ")) << run.err;
    EXPECT_TRUE(
        Contains(run.err, "V\xC3\xA9grehajtja a kijel\xC3\xB6lt m\xC5\xB1veleteket? [i/N] "))
        << run.err;
    EXPECT_FALSE(Contains(run.err, "Password for")) << run.err;
    EXPECT_TRUE(Contains(run.out, "Meg\xC3\xBAj\xC3\xADtva: ")) << run.out;
    EXPECT_TRUE(Contains(run.out, "az \xC3\xBAj f\xC3\xA1jl (")) << run.out;

    const Run unanswered = RunCli({"--lang", "hu", "--pfx", Path("user.p12").string(), "--zip",
                                   Path("renewed.zip").string()});
    EXPECT_TRUE(Contains(unanswered.err, "user.p12 jelszava sz\xC3\xBCks\xC3\xA9ges"))
        << unanswered.err;
}

// --format json: one document on standard output that the documented schema accepts, with
// the proposals after a dry run and the outcome after the renewal.
TEST_F(CliOutcomeTest, JsonDocumentFollowsTheDocumentedSchema) {
    const Run dryRun = RunCli(With(PfxArguments(), {"--dry-run", "--format", "json"}));
    ASSERT_EQ(dryRun.exitCode, 0) << dryRun.err;
    rapidjson::Document proposals;
    ASSERT_EQ(Validate(dryRun.out, proposals), "");
    EXPECT_EQ(String(proposals["kind"]), "renewal");
    EXPECT_EQ(String(proposals["phase"]), "proposals");
    EXPECT_EQ(String(proposals["store"]), "pfx");
    EXPECT_EQ(String(proposals["location"]), Path("user.p12").string());
    EXPECT_EQ(String(proposals["source"]), Path("renewed.zip").string());
    EXPECT_EQ(proposals["exitStatus"].GetInt(), 0);
    ASSERT_EQ(proposals["rows"].Size(), 1u);
    const rapidjson::Value& row = proposals["rows"][0];
    EXPECT_EQ(String(row["old"]["fingerprint"]), OldFp());
    EXPECT_EQ(String(row["new"]["fingerprint"]), NewFp());
    EXPECT_EQ(String(row["new"]["subject"]), "Pfx User");
    EXPECT_EQ(String(row["new"]["issuer"]), GetIssuerCommonName(newCertificate.get()));
    EXPECT_EQ(String(row["operation"]), "delete-and-install");
    EXPECT_TRUE(row["ticked"].GetBool());
    EXPECT_FALSE(row.HasMember("result"));
    // The table for people went to standard error.
    EXPECT_TRUE(Contains(dryRun.err, "[x] 1.")) << dryRun.err;

    const Run applied = RunCli(With(PfxArguments(), {"--yes", "--format", "json"}));
    ASSERT_EQ(applied.exitCode, 0) << applied.err;
    rapidjson::Document outcome;
    ASSERT_EQ(Validate(applied.out, outcome), "");
    EXPECT_EQ(String(outcome["phase"]), "outcome");
    const rapidjson::Value& done = outcome["rows"][0];
    EXPECT_EQ(String(done["result"]), "renewed");
    EXPECT_TRUE(done["reason"].IsNull());
    const std::string newFile = String(outcome["newPfxPath"]);
    EXPECT_TRUE(std::filesystem::is_regular_file(newFile)) << newFile;
    EXPECT_EQ(String(done["destination"]), newFile);
    EXPECT_EQ(outcome["counts"]["renewed"].GetInt(), 1);

    std::filesystem::remove(newFile);
    BlockRenewedFile();
    const Run failed = RunCli(With(PfxArguments(), {"--yes", "--format", "json"}));
    EXPECT_EQ(failed.exitCode, 3);
    rapidjson::Document failure;
    ASSERT_EQ(Validate(failed.out, failure), "");
    EXPECT_EQ(String(failure["rows"][0]["result"]), "failed");
    EXPECT_TRUE(Contains(String(failure["rows"][0]["reason"]), "already exists"));
    EXPECT_EQ(failure["counts"]["failed"].GetInt(), 1);
    EXPECT_EQ(failure["exitStatus"].GetInt(), 3);

    // The schema is not vacuous: a document without rows, or with an unknown operation, is
    // refused.
    rapidjson::Document broken;
    broken.CopyFrom(proposals, broken.GetAllocator());
    broken["rows"][0]["operation"].SetString("replace");
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    broken.Accept(writer);
    rapidjson::Document reread;
    EXPECT_NE(Validate(text.GetString(), reread), "");
    broken.RemoveMember("rows");
    text.Clear();
    writer.Reset(text);
    broken.Accept(writer);
    EXPECT_NE(Validate(text.GetString(), reread), "");
}

// A personal store whose file system turns read-only while the person is asked: the
// replacement fails, and the failure line names the certificate, the database and the
// reason. Run in this process, so that the question can remount the folder.
TEST_F(CliOutcomeTest, PersonalStoreFailureNamesTheDatabaseAndTheReason) {
    MountedFolder mounted("8m");
    if (!mounted.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
    CertutilDatabase database(mounted.path() / "nssdb");
    database.ImportWithKey("pfx user", key, oldCertificate.get());
    // The sentence is the user's language; NSS's own words follow it untranslated.
    const struct {
        const char* language;
        std::string place;     // the failure line from the old fingerprint to the reason
        std::string sentence;  // the reason's start
        std::string english;   // never in a Hungarian line
    } cases[] = {
        // The store as named with --nssdb, without NSS's "sql:" prefix.
        {"en", ") in the personal store " + database.directory().string() + ": ",
         "the personal store could not be opened: ", "\xC3\xA1"},
        {"hu",
         "), hely: a szem\xC3\xA9lyes t\xC3\xA1rol\xC3\xB3 (" + database.directory().string() +
             "), ok: ",
         "a szem\xC3\xA9lyes t\xC3\xA1rol\xC3\xB3 nem nyithat\xC3\xB3 meg: ",
         "could not be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        setenv("CERTREFRESH_EVENT_LOG", Path("events.log").c_str(), 1);
        HookedTerminal terminal([&] { EXPECT_TRUE(mounted.SetReadOnly(true)); });
        std::ostringstream out;
        std::ostringstream err;

        const int status = ::RunCli({"--lang", c.language, "--nssdb", database.directory().string(),
                                     "--zip", Path("renewed.zip").string(), "--format", "json"},
                                    terminal, out, err);

        ASSERT_TRUE(mounted.SetReadOnly(false));
        unsetenv("CERTREFRESH_EVENT_LOG");
        EXPECT_EQ(status, 3) << out.str() << err.str();
        const std::string prefix = " (" + OldFp() + c.place;
        const std::string errors = err.str();
        const size_t line = errors.find(prefix);
        ASSERT_NE(line, std::string::npos) << errors;
        const std::string reason =
            errors.substr(line + prefix.size(), errors.find('\n', line) - line - prefix.size());
        EXPECT_EQ(reason.rfind(c.sentence, 0), 0u) << reason;
        EXPECT_TRUE(Contains(reason, "read-only database")) << reason;
        EXPECT_FALSE(Contains(errors, c.english)) << errors;
        rapidjson::Document document;
        ASSERT_EQ(Validate(out.str(), document), "");
        EXPECT_EQ(String(document["rows"][0]["result"]), "failed");
        // JSON stays English in every language, with the reason's stable code.
        EXPECT_EQ(String(document["rows"][0]["reasonCode"]), "store-not-opened");
        EXPECT_EQ(String(document["rows"][0]["reason"])
                      .rfind("the personal store could not be opened: ", 0),
                  0u);
        EXPECT_TRUE(Contains(String(document["rows"][0]["reason"]), "read-only database"));
        EXPECT_EQ(database.Fingerprints(), std::set<std::string>{OldFp()});
    }
}

// A card run has no result report: --report with it is refused instead of ignored.
TEST_F(CliOutcomeTest, ReportWithACardIsAUsageError) {
    const Run run = RunCli({"--store", "card", "--report", Path("report.txt").string()});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Contains(run.err, "--report belongs to --store personal or pfx")) << run.err;
    EXPECT_FALSE(std::filesystem::exists(Path("report.txt")));
}
