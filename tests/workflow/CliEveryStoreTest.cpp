// certrefresh-cli --every-store: every personal store found, the PFX files named and the
// card in one run, with one lookup and one list of proposals whose rows name their store.
#include "CliTestKit.h"
#include "certs/Fingerprint.h"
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
