#include <openssl/x509.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <map>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "common/DisplayText.h"
#include "token/SoftHsmToken.h"

using namespace TestSupport;

namespace {

constexpr const char* kModule = SoftHsmToken::kModulePath;
constexpr long long kDay = 24 * 60 * 60;

std::string SourceFile(const std::string& relative) {
    return std::string(CERTREFRESH_SOURCE_DIR) + "/" + relative;
}

// The JSON document checked against the documented schema by a JSON Schema library.
void ExpectValidCheckDocument(const std::filesystem::path& file) {
    const ProcessResult validation =
        RunProcess({SystemPython(), SourceFile("tests/support/check_output.py"), "validate",
                    SourceFile("docs/schemas/check.schema.json"), file.string()});
    EXPECT_EQ(validation.exitCode, 0) << validation.output << validation.errors;
}

// One row of the JSON document, by the fingerprint of its certificate (or the store's name
// for a row without one).
struct JsonRow {
    std::string store;
    std::string storeKind;
    std::string state;
    std::string status;
    std::string renewal;  // fingerprint of the waiting renewal
    long long secondsLeft = 0;
};

std::map<std::string, JsonRow> RowsOf(const std::string& json, rapidjson::Document& document) {
    document.Parse(json.c_str());
    std::map<std::string, JsonRow> rows;
    if (document.HasParseError() || !document.IsObject()) {
        ADD_FAILURE() << "not a JSON object: " << json;
        return rows;
    }
    for (const auto& row : document["rows"].GetArray()) {
        JsonRow entry;
        entry.store = row["store"].GetString();
        entry.storeKind = row["storeKind"].GetString();
        entry.state = row["state"].GetString();
        entry.status = row["status"].GetString();
        if (row["renewal"].IsObject()) entry.renewal = row["renewal"]["fingerprint"].GetString();
        std::string key = entry.store;
        if (row["certificate"].IsObject()) {
            key = row["certificate"]["fingerprint"].GetString();
            entry.secondsLeft = row["secondsLeft"].GetInt64();
        }
        rows[key] = entry;
    }
    return rows;
}

// Every kind of store the user has, with certificates in each state:
// - the personal store ($HOME/.pki/nssdb, password protected): one certificate whose
//   renewal waits in the repository, one that is fine for a long time, one of another
//   authority and one without its key (neither of them listed);
// - a PFX file protected by a password, expiring in 10 days without renewal;
// - a PFX file without a password, fine for a long time;
// - a Firefox profile listed in its profiles.ini, with a certificate fine for a long time;
// - a SoftHSM2 token holding a certificate whose renewal waits, with its key pair.
class CliCheckTest : public CliTest {
  protected:
    CliCheckTest()
        : authority(AcceptedAuthority()),
          database(Path(".pki/nssdb"), "db-s3cret"),
          firefox(Path(".mozilla/firefox/x1y2z3.default-release")),
          token("Check Card", "123456", "12345678") {
        WriteFile(Path(".mozilla/firefox/profiles.ini"),
                  std::string("[Profile0]\nName=default-release\nIsRelative=1\n"
                              "Path=x1y2z3.default-release\nDefault=1\n\n"
                              "[General]\nStartWithLastProfile=1\nVersion=2\n"));
        EVP_PKEY* firefoxKey = GetTestKey(KeyType::EcP256, 147);
        firefoxCertificate = IssueUserCertificate(authority, firefoxKey, "Firefox User", 10, 500);
        firefox.ImportWithKey("firefox", firefoxKey, firefoxCertificate.get());

        const TestAuthority other = OtherAuthority();
        EVP_PKEY* waitingKey = GetTestKey(KeyType::EcP256, 140);
        EVP_PKEY* fineKey = GetTestKey(KeyType::EcP256, 141);
        EVP_PKEY* foreignKey = GetTestKey(KeyType::EcP256, 142);
        EVP_PKEY* lockedKey = GetTestKey(KeyType::EcP256, 143);
        EVP_PKEY* openKey = GetTestKey(KeyType::EcP256, 144);
        EVP_PKEY* cardKey = GetTestKey(KeyType::EcP256, 145);
        EVP_PKEY* noKey = GetTestKey(KeyType::EcP256, 146);

        storeWaiting = IssueUserCertificate(authority, waitingKey, "Store Waiting", 300, 20);
        storeRenewal = IssueUserCertificate(authority, waitingKey, "Store Waiting", 1, 700);
        storeFine = IssueUserCertificate(authority, fineKey, "Store Fine", 10, 200);
        X509Ptr foreign = IssueUserCertificate(other, foreignKey, "Foreign", 10, 5);
        X509Ptr withoutKey = IssueUserCertificate(authority, noKey, "Without Key", 10, 5);
        database.ImportWithKey("waiting", waitingKey, storeWaiting.get());
        database.ImportWithKey("fine", fineKey, storeFine.get());
        database.ImportWithKey("foreign", foreignKey, foreign.get());
        database.ImportCertificate("without key", withoutKey.get());

        lockedCertificate = IssueUserCertificate(authority, lockedKey, "Pfx Locked", 300, 10);
        WritePkcs12WithOpenssl(Path("locked.p12"), lockedKey, lockedCertificate.get(), "s3cret");
        WriteFile(Path("password.txt"), std::string("s3cret\n"));
        openCertificate = IssueUserCertificate(authority, openKey, "Pfx Open", 10, 400);
        WritePkcs12WithOpenssl(Path("open.p12"), openKey, openCertificate.get(), "");

        cardOld = IssueUserCertificate(authority, cardKey, "Card Waiting", 300, 15,
                                       KeyUsage::kDigitalSignature);
        cardRenewal = IssueUserCertificate(authority, cardKey, "Card Waiting", 1, 700,
                                           KeyUsage::kDigitalSignature);
        WritePrivateKeyDerFile(token.File("01.key.der"), cardKey);
        WritePublicKeyDerFile(token.File("01.pub.der"), cardKey);
        WriteDerFile(token.File("01.der"), cardOld.get());
        token.WriteObject(token.File("01.key.der"), "privkey", "01", "Signing");
        token.WriteObject(token.File("01.pub.der"), "pubkey", "01", "Signing");
        token.WriteObject(token.File("01.der"), "cert", "01", "Signing");
        // A key pair without its certificate, which waits in the repository.
        EVP_PKEY* newcomerKey = GetTestKey(KeyType::EcP256, 148);
        cardNewcomer = IssueUserCertificate(authority, newcomerKey, "Card Newcomer", 1, 600,
                                            KeyUsage::kDigitalSignature);
        WritePrivateKeyDerFile(token.File("02.key.der"), newcomerKey);
        WritePublicKeyDerFile(token.File("02.pub.der"), newcomerKey);
        token.WriteObject(token.File("02.key.der"), "privkey", "02", "Newcomer");
        token.WriteObject(token.File("02.pub.der"), "pubkey", "02", "Newcomer");
        // The issuing CA's certificate, as cards carry it: the key without a certificate
        // takes one only from an issuing CA at hand to check its signature.
        WriteDerFile(token.File("ca.der"), authority.certificate.get());
        token.WriteObject(token.File("ca.der"), "cert", "a0", "Issuing CA");

        WriteCertificateFolder(Path("renewed"),
                               {storeRenewal.get(), cardRenewal.get(), cardNewcomer.get()});
        StartRepository(Path("renewed"));
    }

    TestAuthority authority;
    CertutilDatabase database;
    CertutilDatabase firefox;
    SoftHsmToken token;
    X509Ptr storeWaiting, storeRenewal, storeFine, lockedCertificate, openCertificate;
    X509Ptr cardOld, cardRenewal, cardNewcomer, firefoxCertificate;
};

std::string Fingerprint(const X509Ptr& certificate) {
    return GetCertificateFingerprint(certificate.get());
}

double NotAfterTime(const X509Ptr& certificate) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &tm), 1);
    return static_cast<double>(timegm(&tm));
}

}  // namespace

// Without any secret every store is read, one request asks for every key, each certificate
// gets its row, and nothing in any store changes.
TEST_F(CliCheckTest, LooksAtEveryStoreWithoutSecrets) {
    const std::string databaseBefore = ReadFileText(database.directory() / "cert9.db") +
                                       ReadFileText(database.directory() / "key4.db");
    const std::string lockedBefore = ReadFileText(Path("locked.p12"));
    const std::string tokenBefore = token.ListObjects();

    const Run run = RunCli({"--check", "--all", "--module", kModule, "--pfx", "locked.p12", "--pfx",
                            "open.p12", "--format", "json"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_EQ(run.err, "");  // nothing asked, nothing warned
    WriteFile(Path("check.json"), run.out);
    ExpectValidCheckDocument(Path("check.json"));

    rapidjson::Document document;
    const std::map<std::string, JsonRow> rows = RowsOf(run.out, document);
    EXPECT_STREQ(document["result"].GetString(), "renewal-waiting");
    EXPECT_EQ(document["exitStatus"].GetInt(), 5);
    ASSERT_EQ(rows.size(), 7u) << run.out;
    // The card's CA certificate is not the user's: no row.
    EXPECT_EQ(rows.count(Fingerprint(authority.certificate)), 0u) << run.out;

    const JsonRow& waiting = rows.at(Fingerprint(storeWaiting));
    EXPECT_EQ(waiting.store, "Shared database");
    EXPECT_EQ(waiting.storeKind, "personal");
    EXPECT_EQ(waiting.state, "renewal-waiting");
    EXPECT_EQ(waiting.renewal, Fingerprint(storeRenewal));
    EXPECT_NEAR(static_cast<double>(waiting.secondsLeft), 20.0 * kDay, 600.0);
    EXPECT_EQ(rows.at(Fingerprint(storeFine)).state, "up-to-date");
    EXPECT_EQ(rows.at(Fingerprint(firefoxCertificate)).store, "Firefox \u2014 default-release");
    EXPECT_EQ(rows.at(Fingerprint(firefoxCertificate)).state, "up-to-date");
    EXPECT_EQ(rows.at(Fingerprint(openCertificate)).state, "up-to-date");
    EXPECT_EQ(rows.at(Fingerprint(openCertificate)).storeKind, "pfx");
    const JsonRow& card = rows.at(Fingerprint(cardOld));
    EXPECT_EQ(card.storeKind, "card");
    EXPECT_EQ(card.store, "Check Card");
    EXPECT_EQ(card.state, "renewal-waiting");
    EXPECT_EQ(card.renewal, Fingerprint(cardRenewal));
    // The card's key without a certificate: its certificate waits, and counts as a renewal.
    const JsonRow& newcomer = rows.at("Check Card");
    EXPECT_EQ(newcomer.state, "renewal-waiting");
    EXPECT_EQ(newcomer.renewal, Fingerprint(cardNewcomer));
    const JsonRow& locked = rows.at("locked.p12");
    EXPECT_EQ(locked.state, "not-checked");
    EXPECT_EQ(locked.status, "not checked (password needed)");

    // One request for every key found; the foreign certificate and the one without key
    // are not asked about.
    const std::vector<RecordedRequest> requests = RepositoryRequests();
    ASSERT_EQ(requests.size(), 1u);
    for (const X509Ptr* asked :
         {&storeWaiting, &storeFine, &openCertificate, &cardOld, &firefoxCertificate}) {
        EXPECT_TRUE(Contains(requests[0].body, GetKeyIdentifier(asked->get()))) << requests[0].body;
    }
    // ... and the card's key without a certificate, but not the card's CA certificate.
    EXPECT_FALSE(Contains(requests[0].body, GetKeyIdentifier(authority.certificate.get())))
        << requests[0].body;
    EXPECT_EQ(std::count(requests[0].body.begin(), requests[0].body.end(), '&'), 6)
        << requests[0].body;

    EXPECT_EQ(ReadFileText(database.directory() / "cert9.db") +
                  ReadFileText(database.directory() / "key4.db"),
              databaseBefore);
    EXPECT_EQ(ReadFileText(Path("locked.p12")), lockedBefore);
    EXPECT_EQ(token.ListObjects(), tokenBefore);
}

// Without a module chosen, the card is found through p11-kit's registry, as a renewal finds
// it, each module on its own; the read-only trust stores p11-kit also offers are not the
// user's certificates.
TEST_F(CliCheckTest, FindsTheCardThroughTheSystemsModules) {
    SetEnvironment("CERTREFRESH_PKCS11_MODULE", "");
    const Run run = RunCli({"--check", "--all", "--format", "json"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    rapidjson::Document document;
    const std::map<std::string, JsonRow> rows = RowsOf(run.out, document);
    size_t cardRows = 0;
    for (const auto& row : document["rows"].GetArray()) {
        if (std::string(row["storeKind"].GetString()) != "card") continue;
        ++cardRows;
        // The module's file as p11-kit's registry names it.
        EXPECT_EQ(std::filesystem::path(row["location"].GetString()).filename(), "libsofthsm2.so");
    }
    // The certificate and the key waiting for one; the issuing CA's certificate is no row.
    EXPECT_EQ(cardRows, 2u) << run.out;
    ASSERT_EQ(rows.count(Fingerprint(cardOld)), 1u) << run.out;
    EXPECT_EQ(rows.at(Fingerprint(cardOld)).state, "renewal-waiting");
}

// With its password file the protected PFX is checked too; the Prometheus file is written
// atomically and reads back with prometheus_client's parser.
TEST_F(CliCheckTest, WritesThePrometheusTextFile) {
    WriteFile(Path("metrics.prom"), std::string("old content that must go\n"));
    const Run run = RunCli({"--check", "--store", "card", "--module", kModule, "--pfx",
                            "locked.p12", "--password-file", "password.txt", "--format",
                            "prometheus", "--output", Path("metrics.prom").string()});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_EQ(run.out, "");

    const ProcessResult parsed =
        RunProcess({SystemPython(), SourceFile("tests/support/check_output.py"), "prometheus",
                    Path("metrics.prom").string()});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.errors << ReadFileText(Path("metrics.prom"));
    rapidjson::Document samples;
    samples.Parse(parsed.output.c_str());
    ASSERT_TRUE(samples.IsArray()) << parsed.output;

    std::map<std::string, double> expiry;   // fingerprint -> notAfter as Unix time
    std::map<std::string, double> waiting;  // fingerprint -> 0/1
    std::map<std::string, std::string> stores;
    std::map<std::string, double> checks;
    for (const auto& sample : samples.GetArray()) {
        const std::string name = sample["name"].GetString();
        const double value = sample["value"].GetDouble();
        if (!sample["labels"].HasMember("fingerprint")) {
            checks[name] = value;
            continue;
        }
        const std::string fingerprint = sample["labels"]["fingerprint"].GetString();
        stores[fingerprint] = sample["labels"]["store"].GetString();
        EXPECT_TRUE(sample["labels"].HasMember("subject"));
        EXPECT_TRUE(sample["labels"].HasMember("issuer"));
        EXPECT_TRUE(sample["labels"].HasMember("user"));
        if (name == "certrefresh_certificate_expiry_timestamp_seconds") expiry[fingerprint] = value;
        if (name == "certrefresh_certificate_renewal_waiting") waiting[fingerprint] = value;
    }
    ASSERT_EQ(expiry.size(), 5u) << ReadFileText(Path("metrics.prom"));  // not the card's CA
    EXPECT_EQ(expiry[Fingerprint(lockedCertificate)], NotAfterTime(lockedCertificate));
    EXPECT_EQ(expiry[Fingerprint(cardOld)], NotAfterTime(cardOld));
    EXPECT_EQ(waiting[Fingerprint(lockedCertificate)], 0.0);
    EXPECT_EQ(waiting[Fingerprint(storeFine)], 0.0);
    EXPECT_EQ(waiting[Fingerprint(storeWaiting)], 1.0);
    EXPECT_EQ(waiting[Fingerprint(cardOld)], 1.0);
    EXPECT_EQ(stores[Fingerprint(cardOld)], "Check Card");
    EXPECT_EQ(stores[Fingerprint(lockedCertificate)], "locked.p12");
    EXPECT_EQ(checks["certrefresh_check_success"], 1.0);
    EXPECT_EQ(checks["certrefresh_check_stores_not_checked"], 0.0);

    // Renamed into place: no temporary file is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".certrefresh-", 0), std::string::npos)
            << entry.path();
    }
}

// A card module that writes to standard output while the check reads its token: the JSON
// document on standard output stays one valid document with the token's rows.
TEST_F(CliCheckTest, ModuleWritingToStandardOutputLeavesTheDocumentValid) {
    SetEnvironment("CERTREFRESH_FAULT_FORWARD", SoftHsmToken::kModulePath);
    SetEnvironment("CERTREFRESH_FAULT_ACTION", "chatter:C_FindObjectsInit");
    const Run run = RunCli(
        {"--check", "--store", "card", "--module", CERTREFRESH_FAULT_MODULE, "--format", "json"});
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(run.out.c_str()).HasParseError()) << run.out;
    bool cardRow = false;
    for (const auto& row : document["rows"].GetArray()) {
        cardRow = cardRow || std::string(row["store"].GetString()) == "Check Card";
    }
    EXPECT_TRUE(cardRow) << run.out;
    // The token is read in the module's own process: its chatter reaches neither document
    // nor terminal.
    EXPECT_FALSE(Contains(run.out, "chatter from the module")) << run.out;
    EXPECT_FALSE(Contains(run.err, "chatter from the module")) << run.err;
}

// The check's output never takes the place of a file the run reads: the key and certificate
// databases, a PFX file, its password file, the ZIP, the CA file, the event log. Each is
// refused with status 3 and its name, and stays as it was.
TEST_F(CliCheckTest, OutputNeverReplacesTheRunsOwnFiles) {
    WriteCertificateZip(Path("renewed.zip"), {storeRenewal.get()});
    WritePemFile(Path("anchors.pem"), authority.certificate.get());
    SetEnvironment("CERTREFRESH_CA_FILE", Path("anchors.pem").string());
    const std::vector<std::string> targets = {
        ".pki/nssdb/key4.db", ".pki/nssdb/cert9.db", "locked.p12", "password.txt",
        "renewed.zip",        "anchors.pem",         "events.log"};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        WriteFile(Path("events.log"), std::string("earlier events\n"));
        const std::string before = ReadFileText(Path(target));
        const Run run = RunCli({"--check", "--pfx", "locked.p12", "--password-file", "password.txt",
                                "--zip", Path("renewed.zip").string(), "--format", "json",
                                "--output", Path(target).string()});
        EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, "--output " + Path(target).string())) << run.err;
        const std::string after = ReadFileText(Path(target));
        if (target == "events.log") {
            EXPECT_EQ(after.rfind(before, 0), 0u) << after;
            EXPECT_FALSE(Contains(after, "\"rows\"")) << after;
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

// The table: one row per certificate with store, subject, issuer, expiry, days left and the
// status, in the user-interface language.
TEST_F(CliCheckTest, PrintsOneRowPerCertificateInBothLanguages) {
    const Run english = RunCli(
        {"--check", "--pfx", "locked.p12", "--pfx", "open.p12", "--password-file", "password.txt"});
    EXPECT_EQ(english.exitCode, 5) << english.err;
    const std::vector<std::string> lines = Lines(english.out);
    ASSERT_GE(lines.size(), 5u) << english.out;
    EXPECT_TRUE(Contains(lines[0], "Store") && Contains(lines[0], "Days left") &&
                Contains(lines[0], "Status"))
        << lines[0];
    const auto lineWith = [&](const std::string& part) {
        for (const std::string& line : lines) {
            if (Contains(line, part)) return line;
        }
        return std::string();
    };
    EXPECT_TRUE(Contains(lineWith("Store Waiting"), "renewal waiting (until ")) << english.out;
    EXPECT_TRUE(Contains(lineWith("Store Waiting"), "Ardenta Issuing CA 03")) << english.out;
    EXPECT_TRUE(Contains(lineWith("Store Fine"), "up to date")) << english.out;
    EXPECT_TRUE(Contains(lineWith("Pfx Locked"), "days, no renewal yet")) << english.out;
    EXPECT_TRUE(Contains(lineWith("Pfx Locked"), "locked.p12")) << english.out;

    const Run hungarian = RunCli({"--check", "--lang", "hu", "--pfx", "locked.p12"});
    EXPECT_EQ(hungarian.exitCode, 5) << hungarian.err;
    EXPECT_TRUE(Contains(hungarian.out, "megújítás vár (érvényes: ")) << hungarian.out;
    EXPECT_TRUE(Contains(hungarian.out, "nincs ellenőrizve (jelszó szükséges)")) << hungarian.out;
    EXPECT_TRUE(Contains(hungarian.out, "Hátralévő napok")) << hungarian.out;
}

namespace {

// PFX files alone, renewals from a ZIP file: the exit status of each combination.
class CliCheckStatusTest : public CliTest {
  protected:
    CliCheckStatusTest() : authority(AcceptedAuthority()) {}

    // A PFX file without password whose certificate expires in `days`; with `renewed`, a
    // renewal of it goes into the ZIP.
    std::string Pfx(const std::string& name, size_t keyIndex, int days, bool renewed) {
        EVP_PKEY* key = GetTestKey(KeyType::EcP256, keyIndex);
        X509Ptr certificate = IssueUserCertificate(authority, key, name, 400, days);
        WritePkcs12WithOpenssl(Path(name + ".p12"), key, certificate.get(), "");
        if (renewed) renewals.push_back(IssueUserCertificate(authority, key, name, 1, 700));
        return name + ".p12";
    }

    void WriteZip() {
        std::vector<X509*> certificates;
        for (const X509Ptr& renewal : renewals) certificates.push_back(renewal.get());
        // A ZIP needs an entry: an unrelated certificate stands in when nothing is renewed.
        X509Ptr filler =
            IssueUserCertificate(authority, GetTestKey(KeyType::EcP256, 159), "Filler", 1, 700);
        certificates.push_back(filler.get());
        WriteCertificateZip(Path("renewed.zip"), certificates);
    }

    TestAuthority authority;
    std::vector<X509Ptr> renewals;
};

}  // namespace

TEST_F(CliCheckStatusTest, ExitStatusSaysWhatNeedsAttention) {
    const std::string fine = Pfx("fine", 150, 400, false);
    const std::string soon = Pfx("soon", 151, 10, false);
    const std::string waiting = Pfx("waiting", 152, 10, true);
    const std::string expired = Pfx("expired", 153, -3, false);
    WriteZip();
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string shown;
    } cases[] = {
        {"all up to date", {"--pfx", fine}, 0, "up to date"},
        {"expires within the default 30 days", {"--pfx", soon}, 6, "days, no renewal yet"},
        {"outside a shorter warning period", {"--pfx", soon, "--warn-days", "5"}, 0, "up to date"},
        {"a renewal waits", {"--pfx", waiting}, 5, "renewal waiting (until "},
        {"a waiting renewal wins", {"--pfx", soon, "--pfx", waiting}, 5, "expires in "},
        {"expired without renewal", {"--pfx", expired}, 6, "expired 3 days ago, no renewal yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--check", "--zip", "renewed.zip"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Run run = RunCli(arguments);
        EXPECT_EQ(run.exitCode, c.status) << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, c.shown)) << run.out;
    }

    // The lookup fails: the check stops (the repository address answers nothing).
    const Run stopped = RunCli({"--check", "--pfx", fine, "--format", "json"});
    EXPECT_EQ(stopped.exitCode, 1) << stopped.err;
    EXPECT_NE(stopped.err, "");
    WriteFile(Path("stopped.json"), stopped.out);
    ExpectValidCheckDocument(Path("stopped.json"));
    EXPECT_TRUE(Contains(stopped.out, "\"result\":\"stopped\"")) << stopped.out;
    // The table too lists the certificates it read, each with "renewal not known", in both
    // languages; why the check stopped follows on standard error.
    for (const auto& [language, state] :
         {std::pair<std::string, std::string>{"en", "renewal not known (the lookup failed)"},
          {"hu", "megújítás nem ismert (a lekérdezés nem sikerült)"}}) {
        const Run table = RunCli({"--check", "--pfx", fine, "--lang", language});
        EXPECT_EQ(table.exitCode, 1) << table.err;
        EXPECT_TRUE(Contains(table.out, "fine")) << table.out;
        EXPECT_TRUE(Contains(table.out, state)) << table.out;
        EXPECT_NE(table.err, "");
    }

    // Options that would change something or need a secret are refused, and the check's own
    // options without --check.
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--check", "--yes"},
                                                  {"--check", "--pin-file", "pin"},
                                                  {"--check", "--dry-run"},
                                                  {"--notify"},
                                                  {"--format", "prometheus"},
                                                  {"--check", "--warn-days", "-1"},
                                                  {"--warn-days", "9"},
                                                  {"--check", "--store", "pfx"},
                                                  {"--check", "--module", "m.so"}}) {
        EXPECT_EQ(RunCli(wrong).exitCode, 2) << wrong.back();
    }
}

// Names with quotes, backslashes and line breaks keep the exposition format readable: quotes
// and backslashes come back unchanged from the parser, a line break as the visible escape
// every other sink shows too; the JSON document keeps the name as it is.
TEST_F(CliCheckStatusTest, NamesSurviveBothDocuments) {
    const std::string name = "Quote \"q\" back\\slash\nsecond line";
    const std::string file = Pfx(name, 154, 300, false);
    WriteZip();
    const Run metrics = RunCli({"--check", "--zip", "renewed.zip", "--pfx", file, "--format",
                                "prometheus", "--output", "check.prom"});
    EXPECT_EQ(metrics.exitCode, 0) << metrics.err;
    const ProcessResult parsed =
        RunProcess({SystemPython(), SourceFile("tests/support/check_output.py"), "prometheus",
                    Path("check.prom").string()});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.errors << ReadFileText(Path("check.prom"));
    rapidjson::Document samples;
    samples.Parse(parsed.output.c_str());
    size_t labelled = 0;
    for (const auto& sample : samples.GetArray()) {
        if (!sample["labels"].HasMember("subject")) continue;
        EXPECT_EQ(std::string(sample["labels"]["subject"].GetString()),
                  VtrCommon::EscapeControlCharacters(name));
        EXPECT_EQ(std::string(sample["labels"]["store"].GetString()),
                  VtrCommon::EscapeControlCharacters(file));
        ++labelled;
    }
    EXPECT_EQ(labelled, 3u);  // expiry, renewal waiting, renewal refused

    const Run json = RunCli({"--check", "--zip", "renewed.zip", "--pfx", file, "--format", "json"});
    WriteFile(Path("names.json"), json.out);
    ExpectValidCheckDocument(Path("names.json"));
    rapidjson::Document document;
    document.Parse(json.out.c_str());
    ASSERT_TRUE(document.IsObject()) << json.out;
    EXPECT_EQ(std::string(document["rows"][0]["certificate"]["subject"].GetString()), name);
}

// Names from certificates cannot drive the terminal or turn the line around.
TEST_F(CliCheckStatusTest, TableShowsControlCharactersAsEscapes) {
    EVP_PKEY* key = GetTestKey(KeyType::EcP256, 155);
    X509Ptr certificate =
        IssueUserCertificate(authority, key, "Red\x1b[31m Name\xe2\x80\xae reversed", 10, 300);
    WritePkcs12WithOpenssl(Path("hostile.p12"), key, certificate.get(), "");
    WriteZip();
    const Run run = RunCli({"--check", "--zip", "renewed.zip", "--pfx", "hostile.p12"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "Red\\x1b[31m Name\\u202e reversed")) << run.out;
    EXPECT_FALSE(Contains(run.out, "\x1b")) << run.out;
    EXPECT_FALSE(Contains(run.out, "\xe2\x80\xae")) << run.out;
}
