// certrefresh-cli --every-store: every personal store found, the PFX files named and the
// card in one run, with one lookup and one list of proposals whose rows name their store.
#include <rapidjson/document.h>

#include <sstream>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "cli/CliMain.h"
#include "robustness/MountedFolder.h"
#include "support/UserHome.h"

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

// A home with the shared database and a Firefox profile, both holding certificates of an
// accepted issuer with their keys; the same certificate sits in both (imported twice), and
// a PFX file holds a third key. The repository holds the renewals of every key.
class CliEveryStoreTest : public CliTest {
  protected:
    CliEveryStoreTest() {
        SetEnvironment("HOME", home.path().string());
        const TestAuthority authority = AcceptedAuthority();
        EVP_PKEY* sharedKey = GetTestKey(KeyType::Rsa2048, 90);
        EVP_PKEY* profileKey = GetTestKey(KeyType::EcP256, 91);
        EVP_PKEY* pfxKey = GetTestKey(KeyType::Rsa2048, 92);
        sharedOld = IssueUserCertificate(authority, sharedKey, "Shared User", 300, 20);
        profileOld = IssueUserCertificate(authority, profileKey, "Profile User", 300, 20);
        pfxOld = IssueUserCertificate(authority, pfxKey, "Pfx User", 300, 20);
        sharedNew = IssueUserCertificate(authority, sharedKey, "Shared User", 1, 700);
        profileNew = IssueUserCertificate(authority, profileKey, "Profile User", 1, 700);
        pfxNew = IssueUserCertificate(authority, pfxKey, "Pfx User", 1, 700);

        shared.emplace(home.path() / ".pki" / "nssdb");
        shared->ImportWithKey("shared user", sharedKey, sharedOld.get());
        profile.emplace(home.AddProfile(".mozilla/firefox", "default-release",
                                        "k3j2.default-release", true, false));
        profile->ImportWithKey("profile user", profileKey, profileOld.get());
        profile->ImportWithKey("shared user", sharedKey, sharedOld.get());
        WritePkcs12WithOpenssl(Path("alice.p12"), pfxKey, pfxOld.get(), std::string("s3cret"));
        WriteFile(Path("password.txt"), "s3cret\n");
        WriteCertificateFolder(Path("renewed"), {sharedNew.get(), profileNew.get(), pfxNew.get()});
        StartRepository(Path("renewed"));
    }

    static std::string Fp(const X509Ptr& certificate) {
        return GetCertificateFingerprint(certificate.get());
    }

    // The PFX files beside alice.p12 that a renewal wrote.
    std::vector<fs::path> RenewedPfxFiles() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("alice_", 0) == 0 && entry.path().extension() == ".p12") {
                files.push_back(entry.path());
            }
        }
        return files;
    }

    UserHome home;
    std::optional<CertutilDatabase> shared;
    std::optional<CertutilDatabase> profile;
    X509Ptr sharedOld, profileOld, pfxOld, sharedNew, profileNew, pfxNew;
};

}  // namespace

// One run renews the shared database, the Firefox profile (also the copy of the shared
// certificate it holds) and the PFX file, after one request to the repository.
TEST_F(CliEveryStoreTest, RenewsEveryStoreInOneRun) {
    const Run run = RunCli({"--every-store", "--pfx", Path("alice.p12").string(), "--password-file",
                            Path("password.txt").string(), "--yes"});

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(shared->Fingerprints(), (std::set<std::string>{Fp(sharedNew)}));
    EXPECT_EQ(profile->Fingerprints(), (std::set<std::string>{Fp(profileNew), Fp(sharedNew)}));
    EXPECT_TRUE(Contains(profile->KeyListing(), "profile user")) << profile->KeyListing();
    EXPECT_EQ(RenewedPfxFiles().size(), 1u);
    EXPECT_EQ(RepositoryRequests().size(), 1u);

    // One list: four rows, each naming its store, all ticked.
    EXPECT_TRUE(Contains(run.out, "[x] 1.\n    Store: Shared database\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "[x] 2.\n    Store: Firefox — default-release\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "[x] 3.\n    Store: Firefox — default-release\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "[x] 4.\n    Store: " + Path("alice.p12").string() + "\n"))
        << run.out;
    EXPECT_FALSE(Contains(run.out, "5.")) << run.out;
    const std::vector<std::string> ended = EventTexts("information");
    EXPECT_TRUE(std::any_of(ended.begin(), ended.end(), [](const std::string& text) {
        return text == "Renewal run ended: 4 renewed, 0 failed, 0 skipped";
    }));
}

// A dry run proposes the same rows and changes nothing; the JSON rows name their store.
TEST_F(CliEveryStoreTest, DryRunAsJsonNamesTheStoreOfEachRow) {
    const Run run = RunCli({"--every-store", "--dry-run", "--format", "json"});

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(shared->Fingerprints(), (std::set<std::string>{Fp(sharedOld)}));
    EXPECT_EQ(profile->Fingerprints(), (std::set<std::string>{Fp(profileOld), Fp(sharedOld)}));
    EXPECT_TRUE(Contains(run.out, "\"store\":\"every\"")) << run.out;
    EXPECT_TRUE(Contains(run.out, "\"store\":\"Shared database\"")) << run.out;
    EXPECT_TRUE(Contains(run.out, "\"store\":\"Firefox — default-release\"")) << run.out;
    EXPECT_EQ(RepositoryRequests().size(), 1u);
}

// A store that cannot be read fails the run on every path, a dry run too, and the JSON
// names it with the reason.
TEST_F(CliEveryStoreTest, AnUnreadableStoreFailsEveryPathAndIsNamedInJson) {
    const fs::path broken =
        home.AddProfile(".mozilla/firefox", "broken", "x1.broken", false, false);
    WriteFile(broken / "cert9.db", std::string("not a database"));
    WriteFile(broken / "key4.db", std::string("not a database"));

    for (const std::vector<std::string>& more :
         {std::vector<std::string>{"--dry-run"}, std::vector<std::string>{"--yes"}}) {
        std::vector<std::string> arguments = {"--every-store", "--format", "json"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        SCOPED_TRACE(more.front());
        const Run run = RunCli(arguments);

        EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
        rapidjson::Document document;
        document.Parse(run.out.c_str());
        ASSERT_TRUE(document.IsObject()) << run.out;
        EXPECT_EQ(document["exitStatus"].GetInt(), 3);
        ASSERT_TRUE(document.HasMember("notRead")) << run.out;
        const auto& notRead = document["notRead"];
        ASSERT_EQ(notRead.Size(), 1u) << run.out;
        EXPECT_STREQ(notRead[0]["store"].GetString(), "Firefox — broken") << run.out;
        EXPECT_GT(notRead[0]["reason"].GetStringLength(), 0u) << run.out;
    }
}

// Each row of a run over several PKCS#12 files names its own new file, and two files of
// one name in different folders are told apart by the path given.
TEST_F(CliEveryStoreTest, EachRowNamesItsOwnNewFile) {
    EVP_PKEY* pfxKey = GetTestKey(KeyType::Rsa2048, 92);
    for (const char* sub : {"a", "b"}) {
        fs::create_directories(Path(sub));
        WritePkcs12WithOpenssl(Path(sub) / "alice.p12", pfxKey, pfxOld.get(), std::nullopt);
    }
    WriteFile(Path("b") / "corrupt.p12", std::string("not a PKCS#12 file"));
    const std::string first = (Path("a") / "alice.p12").string();
    const std::string second = (Path("b") / "alice.p12").string();
    const std::string corrupt = (Path("b") / "corrupt.p12").string();
    const Run run = RunCli({"--every-store", "--pfx", first, "--pfx", second, "--pfx", corrupt,
                            "--yes", "--format", "json"});

    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, corrupt + ": ")) << run.err;
    rapidjson::Document document;
    document.Parse(run.out.c_str());
    ASSERT_TRUE(document.IsObject()) << run.out;
    std::map<std::string, std::string> newFiles;  // store -> new file
    for (const auto& row : document["rows"].GetArray()) {
        if (row.HasMember("newPfxPath") && row["newPfxPath"].IsString()) {
            newFiles[row["store"].GetString()] = row["newPfxPath"].GetString();
        }
    }
    ASSERT_EQ(newFiles.size(), 2u) << run.out;
    EXPECT_EQ(fs::path(newFiles[first]).parent_path(), Path("a")) << run.out;
    EXPECT_EQ(fs::path(newFiles[second]).parent_path(), Path("b")) << run.out;
    EXPECT_TRUE(document["newPfxPath"].IsNull()) << run.out;  // two files: each row names its own
    EXPECT_STREQ(document["notRead"][0]["store"].GetString(), corrupt.c_str()) << run.out;
}

// The same certificate in two stores, whose replacement fails in one (its file system turns
// read-only while the person is asked) and succeeds in the other: each copy keeps its own
// outcome in the change lines, the JSON and the saved report. Run in this process, so that
// the question can remount the folder.
TEST_F(CliEveryStoreTest, EachCopyOfACertificateKeepsItsOwnOutcome) {
    // The shared database again, on a file system of its own.
    MountedFolder mounted("8m", home.path() / ".pki");
    if (!mounted.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
    shared.emplace(home.path() / ".pki" / "nssdb");
    shared->ImportWithKey("shared user", GetTestKey(KeyType::Rsa2048, 90), sharedOld.get());
    WriteCertificateZip(Path("renewed.zip"), {sharedNew.get(), profileNew.get()});

    struct ReadOnlyAtTheQuestion final : Terminal {
        explicit ReadOnlyAtTheQuestion(MountedFolder& folder) : folder_(folder) {}
        bool IsInteractive() const override { return false; }
        std::optional<std::string> ReadLine(const std::string&, bool) override {
            EXPECT_TRUE(folder_.SetReadOnly(true));
            return "y";
        }
        MountedFolder& folder_;
    } terminal(mounted);
    std::ostringstream out;
    std::ostringstream err;
    const std::string report = Path("report.txt").string();
    int status = 0;
    {
        const ScopedHome scopedHome(home.path());
        setenv("CERTREFRESH_EVENT_LOG", Path("events.log").c_str(), 1);
        status = ::RunCli({"--every-store", "--zip", Path("renewed.zip").string(), "--report",
                           report, "--format", "json"},
                          terminal, out, err);
        unsetenv("CERTREFRESH_EVENT_LOG");
    }

    ASSERT_TRUE(mounted.SetReadOnly(false));
    EXPECT_EQ(status, 3) << out.str() << err.str();
    EXPECT_EQ(shared->Fingerprints(), std::set<std::string>{Fp(sharedOld)});
    EXPECT_EQ(profile->Fingerprints(), (std::set<std::string>{Fp(profileNew), Fp(sharedNew)}));

    // Each store named as people know it.
    const std::string sharedPlace = "Shared database";
    const std::string profilePlace = "Firefox \xE2\x80\x94 default-release";
    EXPECT_TRUE(
        Contains(err.str(), "(" + Fp(sharedOld) + ") in the personal store " + sharedPlace + ": "))
        << err.str();
    rapidjson::Document document;
    document.Parse(out.str().c_str());
    ASSERT_TRUE(document.IsObject()) << out.str();
    std::map<std::string, std::string> resultIn;  // store -> result of the shared certificate
    for (const auto& row : document["rows"].GetArray()) {
        if (row["old"].IsObject() && row["old"]["fingerprint"].GetString() == Fp(sharedOld)) {
            resultIn[row["store"].GetString()] = row["result"].GetString();
        }
    }
    EXPECT_EQ(resultIn, (std::map<std::string, std::string>{
                            {"Shared database", "failed"},
                            {"Firefox \xE2\x80\x94 default-release", "renewed"}}))
        << out.str();

    // The report: one copy failed in the shared database, one renewed in the profile.
    const std::string text = ReadFileText(report);
    EXPECT_TRUE(Contains(text, "Result\r\nfailed in the personal store " + sharedPlace + ": "))
        << text;
    EXPECT_TRUE(Contains(text, "Result\r\nrenewed in the personal store " + profilePlace + "\r\n"))
        << text;
}

// A store that cannot be read is named, the others are still renewed, and the run ends as
// failed; options that do not fit a run over every store are usage errors.
TEST_F(CliEveryStoreTest, AStoreThatCannotBeReadFailsTheRunButNotTheOthers) {
    WriteFile(Path("broken.p12"), "not a PKCS#12 file");
    const Run run = RunCli({"--every-store", "--pfx", Path("broken.p12").string(), "--yes"});

    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, Path("broken.p12").string() + ": ")) << run.err;
    EXPECT_EQ(shared->Fingerprints(), (std::set<std::string>{Fp(sharedNew)}));

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--every-store", "--check"},
          std::vector<std::string>{"--every-store", "--store", "personal"},
          std::vector<std::string>{"--every-store", "--token", "Card"}}) {
        EXPECT_EQ(RunCli(arguments).exitCode, 2) << arguments.back();
    }
}
