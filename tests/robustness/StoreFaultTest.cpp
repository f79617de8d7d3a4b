// The personal store and the PKCS#12 rewrite on file systems that refuse writes: the
// operation fails, and the data that was there stays exactly as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "MountedFolder.h"
#include "NssInspect.h"
#include "StoresTestKit.h"
#include "certs/Fingerprint.h"
#include "stores/NssPersonalStore.h"
#include "stores/Pkcs12Rewrite.h"
#include "stores/ReplaceCertificates.h"

using namespace StoresTest;

namespace {

#define REQUIRE_MOUNT(folder) \
    if (!(folder).mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)"

// Fills the file system holding `folder` until a write fails.
void FillUp(const fs::path& folder) {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::vector<char> block(512, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
}

class StoreFaultTest : public ::testing::Test {
  protected:
    StoreFaultTest() {
        caKey_ = maker_.Key("ca", KeyKind::Ec);
        ca_ = maker_.Ca("ca", caKey_, "/CN=Test Issuing CA");
        key_ = maker_.Key("user", KeyKind::Rsa);
        old_ = LoadCertificate(maker_.Issue("old", key_, "/CN=Store User", ca_, caKey_, 30));
        renewed_ = LoadCertificate(maker_.Issue("new", key_, "/CN=Store User", ca_, caKey_, 400));
    }

    // A PKCS#12 file of the key and the old certificate, protected with "secret".
    fs::path WritePfx(const fs::path& folder) {
        const fs::path pfx = folder / "user.p12";
        RunChecked({"openssl", "pkcs12", "-export", "-inkey", key_.string(), "-in",
                    (folder_.path() / "old.pem").string(), "-passout", "pass:secret", "-out",
                    pfx.string()});
        return pfx;
    }

    // The rewrite must fail, leave the folder exactly as it was, and write an error event
    // naming the files and `reason`.
    void ExpectRewriteRefused(const fs::path& pfx, const std::string& reason) {
        const std::vector<unsigned char> before = FileBytes(pfx);
        const std::vector<std::string> namesBefore = FolderNames(pfx.parent_path());
        std::string newPath;
        EXPECT_FALSE(RewritePkcs12File(pfx.string(), SecretString("secret"), renewed_.get(),
                                       newPath, GetCertificateFingerprint(old_.get())));
        EXPECT_TRUE(newPath.empty());
        EXPECT_EQ(FileBytes(pfx), before);
        EXPECT_EQ(FolderNames(pfx.parent_path()), namesBefore);
        const std::optional<std::string> target =
            RenewedPkcs12Path(pfx.string(), X509_get0_notAfter(renewed_.get()));
        ASSERT_TRUE(target);
        EXPECT_EQ(reports_.Events(),
                  std::vector<std::string>{"error Failed to write the renewed PKCS#12 file of " +
                                           pfx.string() + ": the file " + *target +
                                           " could not be written: " + reason});
    }

    TempFolder folder_;
    CertificateMaker maker_{folder_.path()};
    fs::path caKey_, ca_, key_;
    X509Ptr old_, renewed_;
    ReportCapture reports_;
};

}  // namespace

TEST_F(StoreFaultTest, Pkcs12RewriteIntoAReadOnlyFolderLeavesTheOldFile) {
    MountedFolder mounted("1m");
    REQUIRE_MOUNT(mounted);
    const fs::path pfx = WritePfx(mounted.path());
    ASSERT_TRUE(mounted.SetReadOnly(true));

    ExpectRewriteRefused(pfx, "Read-only file system");
}

TEST_F(StoreFaultTest, Pkcs12RewriteIntoAFullFolderLeavesTheOldFileAndNoPartialFile) {
    MountedFolder mounted("64k");
    REQUIRE_MOUNT(mounted);
    const fs::path pfx = WritePfx(mounted.path());
    FillUp(mounted.path());

    ExpectRewriteRefused(pfx, "No space left on device");
}

// The NSS database on a file system that turns read-only (or full) after the import:
// nothing is replaced, the failure is reported, and the old certificate and its key stay.
class NssStoreFaultTest : public StoreFaultTest {
  protected:
    void Prepare(const fs::path& folder) {
        database_ = "sql:" + folder.string();
        RunChecked({"certutil", "-N", "-d", database_, "--empty-password"});
        const fs::path p12 = folder_.path() / "import.p12";
        RunChecked({"openssl", "pkcs12", "-export", "-inkey", key_.string(), "-in",
                    (folder_.path() / "old.pem").string(), "-certfile", ca_.string(), "-name",
                    "Store User", "-passout", "pass:transfer", "-out", p12.string()});
        RunChecked({"pk12util", "-i", p12.string(), "-d", database_, "-W", "transfer"});
    }

    ReplacementMap Replace() {
        NewCertificateMap renewed{{GetCertificateFingerprint(renewed_.get()), renewed_.get()}};
        ReplacementMap chosen{
            {GetCertificateFingerprint(old_.get()), GetCertificateFingerprint(renewed_.get())}};
        const PersonalStoreOpener open = [this](long& error) {
            return OpenNssPersonalStore(database_, error);
        };
        return ReplaceCertificatesInStore(chosen, renewed, open);
    }

    // The certificate under the nickname, as PEM.
    std::string StoredPem() {
        std::string pem =
            RunChecked({"certutil", "-L", "-d", database_, "-n", "Store User", "-a"}).output;
        std::erase(pem, '\r');
        return pem;
    }

    std::string database_;
};

TEST_F(NssStoreFaultTest, ReadOnlyDatabaseKeepsTheOldCertificateAndKey) {
    MountedFolder mounted("8m");
    REQUIRE_MOUNT(mounted);
    Prepare(mounted.path());
    ASSERT_TRUE(mounted.SetReadOnly(true));

    EXPECT_TRUE(Replace().empty());

    EXPECT_FALSE(reports_.Events().empty());
    EXPECT_EQ(StoredPem(), CertificatePem(old_.get()));
    const NssKeyReport keys = InspectNssKeys(database_);
    ASSERT_TRUE(keys.opened);
    EXPECT_EQ(keys.keys, 1);
}

TEST_F(NssStoreFaultTest, FullDatabaseFolderNeverLosesTheKey) {
    MountedFolder mounted("8m");
    REQUIRE_MOUNT(mounted);
    Prepare(mounted.path());
    FillUp(mounted.path());

    const ReplacementMap done = Replace();

    // Whether SQLite still found room decides between the old and the renewed certificate;
    // either way the key stays, bound to what the store now holds.
    const std::string pem = StoredPem();
    EXPECT_EQ(pem, CertificatePem(done.empty() ? old_.get() : renewed_.get()));
    const NssKeyReport keys = InspectNssKeys(database_);
    ASSERT_TRUE(keys.opened);
    EXPECT_EQ(keys.keys, 1);
    EXPECT_EQ(keys.orphaned, 0);
}
