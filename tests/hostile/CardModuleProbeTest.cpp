// A card module registered with p11-kit that crashes or hangs: every module is tried in a
// process of its own first, so the check and a renewal end, name the module that failed and
// still reach the good token beside it. p11-kit reads a user's own registry only for users
// other than root, so the program runs as "nobody" when the test runs as root.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <filesystem>

#include "HostileTestKit.h"
#include "token/SoftHsmToken.h"

using namespace TestSupport;

namespace {

constexpr uid_t kNobody = 65534;

void GiveToNobody(const std::filesystem::path& root) {
    if (geteuid() != 0) return;
    ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
}

struct ModuleFault {
    const char* action;    // CERTREFRESH_FAULT_ACTION
    const char* function;  // the call named in the message
    const char* what;      // "crashed" or "stopped answering"
};

class CardModuleProbeTest : public HostileCliTest,
                            public ::testing::WithParamInterface<ModuleFault> {
  protected:
    CardModuleProbeTest() : token("Good Card", "123456", "12345678") {
        const TestAuthority authority = AcceptedAuthority();
        EVP_PKEY* key = GetTestKey(KeyType::EcP256, 151);
        cardOld = IssueUserCertificate(authority, key, "Card Waiting", 300, 15,
                                       KeyUsage::kDigitalSignature);
        X509Ptr renewal = IssueUserCertificate(authority, key, "Card Waiting", 1, 700,
                                               KeyUsage::kDigitalSignature);
        WritePrivateKeyDerFile(token.File("01.key.der"), key);
        WriteDerFile(token.File("01.der"), cardOld.get());
        token.WriteObject(token.File("01.key.der"), "privkey", "01", "Signing");
        token.WriteObject(token.File("01.der"), "cert", "01", "Signing");
        WriteCertificateZip(Path("renewed.zip"), {renewal.get()});
        WriteFile(Path("pin.txt"), std::string("123456\n"));
        std::filesystem::create_directories(Path(".config/pkcs11/modules"));
        WriteFile(Path(".config/pkcs11/modules/faulty.module"),
                  std::string("module: ") + std::string(CERTREFRESH_FAULT_MODULE) + "\n");
        // No module chosen: the vendor's module is missing, so p11-kit's registry is used.
        SetEnvironment("CERTREFRESH_PKCS11_MODULE", "");
        SetEnvironment("CERTREFRESH_MODULE_TIMEOUT", "2");
        SetEnvironment("XDG_CONFIG_HOME", Path(".config").string());
        GiveToNobody(folder.path());
        GiveToNobody(std::filesystem::path(token.File("x")).parent_path());
    }

    Run RunAsUser(const std::vector<std::string>& arguments) {
        std::vector<std::string> launcher;
        if (geteuid() == 0) {
            launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        launcher.insert(launcher.end(), {"timeout", "-s", "KILL", "60"});
        const Run run = RunCliThrough(launcher, arguments, "");
        EXPECT_NE(run.exitCode, 137) << "killed after 60 s";
        return run;
    }

    SoftHsmToken token;
    X509Ptr cardOld;
};

}  // namespace

TEST_P(CardModuleProbeTest, TheCheckNamesTheModuleAndStillReadsTheGoodToken) {
    const ModuleFault fault = GetParam();
    SetEnvironment("CERTREFRESH_FAULT_ACTION", std::string(fault.action) + ":" + fault.function);
    const std::string expected = std::string(fault.what) + " in " + fault.function;

    const Run check = RunAsUser(
        {"--check", "--store", "card", "--zip", Path("renewed.zip").string(), "--format", "json"});
    EXPECT_NE(check.exitCode, 1) << check.err;
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(check.out.c_str()).HasParseError()) << check.out << check.err;
    bool goodToken = false;
    bool namedModule = false;
    for (const auto& row : document["rows"].GetArray()) {
        const std::string store = row["store"].GetString();
        if (store == "Good Card") {
            goodToken = true;
            EXPECT_STREQ(row["state"].GetString(), "renewal-waiting");
        }
        if (store ==
            std::filesystem::path(std::string(CERTREFRESH_FAULT_MODULE)).filename().string()) {
            namedModule = true;
            EXPECT_STREQ(row["state"].GetString(), "not-checked");
            EXPECT_TRUE(Contains(row["status"].GetString(), expected)) << row["status"].GetString();
        }
    }
    EXPECT_TRUE(goodToken) << check.out;
    EXPECT_TRUE(namedModule) << check.out;
    bool warned = false;
    for (const std::string& text : EventTexts("warning")) {
        warned = warned || (Contains(text, std::string(CERTREFRESH_FAULT_MODULE)) &&
                            Contains(text, expected));
    }
    EXPECT_TRUE(warned);

    const Run dryRun = RunAsUser({"--store", "card", "--zip", Path("renewed.zip").string(),
                                  "--pin-file", Path("pin.txt").string(), "--dry-run"});
    EXPECT_EQ(dryRun.exitCode, 0) << dryRun.err;
    EXPECT_TRUE(Contains(dryRun.out, "Card Waiting")) << dryRun.out;
    EXPECT_TRUE(Contains(dryRun.err, std::string(CERTREFRESH_FAULT_MODULE) + ": " + expected))
        << dryRun.err;
}

INSTANTIATE_TEST_SUITE_P(
    CrashesAndHangs, CardModuleProbeTest,
    ::testing::Values(ModuleFault{"crash", "C_Initialize", "crashed"},
                      ModuleFault{"crash", "C_GetSlotList", "crashed"},
                      ModuleFault{"crash", "C_GetTokenInfo", "crashed"},
                      ModuleFault{"hang", "C_Initialize", "stopped answering"},
                      ModuleFault{"hang", "C_GetSlotList", "stopped answering"},
                      ModuleFault{"hang", "C_GetTokenInfo", "stopped answering"}),
    [](const ::testing::TestParamInfo<ModuleFault>& info) {
        return std::string(info.param.action) + "_" + (info.param.function + 2);
    });
