// A card module registered with p11-kit that crashes or hangs: every module is tried in a
// process of its own first, so the check and a renewal end, name the module that failed and
// still reach the good token beside it. p11-kit reads a user's own registry only for users
// other than root, so the program runs as "nobody" when the test runs as root.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// certrefresh-cli without a module setting, so that the vendor's module is missing and
// p11-kit's registry is used: the system's modules and those registered in the test's own
// folder.
class RegistryCliTest : public HostileCliTest {
  protected:
    RegistryCliTest() {
        std::filesystem::create_directories(Path(".config/pkcs11/modules"));
        SetEnvironment("CERTREFRESH_PKCS11_MODULE", "");
        SetEnvironment("XDG_CONFIG_HOME", Path(".config").string());
    }

    void Register(const std::string& name, const std::string& module) {
        WriteFile(Path(".config/pkcs11/modules/" + name + ".module"), "module: " + module + "\n");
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
};

class CardModuleProbeTest : public RegistryCliTest,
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
        Register("faulty", CERTREFRESH_FAULT_MODULE);
        SetEnvironment("CERTREFRESH_MODULE_TIMEOUT", "2");
        GiveToNobody(folder.path());
        GiveToNobody(std::filesystem::path(token.File("x")).parent_path());
    }

    // The check ends, reads the good token and names the faulty module as not checked,
    // with what it did, in its row and a warning event.
    void ExpectCheckNamesTheModule(const ModuleFault& fault) {
        SetEnvironment("CERTREFRESH_FAULT_ACTION",
                       std::string(fault.action) + ":" + fault.function);
        const std::string expected = std::string(fault.what) + " in " + fault.function;

        const Run check = RunAsUser({"--check", "--store", "card", "--zip",
                                     Path("renewed.zip").string(), "--format", "json"});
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
                EXPECT_TRUE(Contains(row["status"].GetString(), expected))
                    << row["status"].GetString();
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
    }

    SoftHsmToken token;
    X509Ptr cardOld;
};

// The same module failing only once it reads the token's objects, where the check reads them
// in the module's process: the check still ends, within the module's time, and the module
// is named.
class CardObjectReadTest : public CardModuleProbeTest {};

}  // namespace

TEST_P(CardModuleProbeTest, TheCheckNamesTheModuleAndStillReadsTheGoodToken) {
    const ModuleFault fault = GetParam();
    ExpectCheckNamesTheModule(fault);
    const std::string expected = std::string(fault.what) + " in " + fault.function;

    const Run dryRun = RunAsUser({"--store", "card", "--zip", Path("renewed.zip").string(),
                                  "--pin-file", Path("pin.txt").string(), "--dry-run"});
    EXPECT_EQ(dryRun.exitCode, 0) << dryRun.err;
    EXPECT_TRUE(Contains(dryRun.out, "Card Waiting")) << dryRun.out;
    EXPECT_TRUE(Contains(dryRun.err, std::string(CERTREFRESH_FAULT_MODULE) + ": " + expected))
        << dryRun.err;
}

INSTANTIATE_TEST_SUITE_P(
    CrashesAndHangs, CardModuleProbeTest,
    ::testing::Values(ModuleFault{"crash", "C_GetFunctionList", "crashed"},
                      ModuleFault{"hang", "C_GetFunctionList", "stopped answering"},
                      ModuleFault{"crash", "C_Initialize", "crashed"},
                      ModuleFault{"crash", "C_GetSlotList", "crashed"},
                      ModuleFault{"crash", "C_GetTokenInfo", "crashed"},
                      ModuleFault{"hang", "C_Initialize", "stopped answering"},
                      ModuleFault{"hang", "C_GetSlotList", "stopped answering"},
                      ModuleFault{"hang", "C_GetTokenInfo", "stopped answering"}),
    [](const ::testing::TestParamInfo<ModuleFault>& info) {
        return std::string(info.param.action) + "_" + (info.param.function + 2);
    });

namespace {

// Two SoftHSM2-backed modules in p11-kit's registry, each with a token of its own: the
// system's SoftHSM2 with "First Card", and the fault module forwarding to SoftHSM2 with a
// configuration of its own, with "Second Card". Each token holds a certificate whose
// renewal waits in the ZIP.
class RegisteredModulesTest : public RegistryCliTest {
  protected:
    RegisteredModulesTest() : second("Second Card", "123456", "12345678") {
        const std::string secondConfig = second.File("softhsm2.conf");
        WriteCard(second, "Second Holder", 152);
        first.emplace("First Card", "123456", "12345678");
        WriteCard(*first, "First Holder", 153);
        WriteCertificateZip(Path("renewed.zip"), {renewals[0].get(), renewals[1].get()});
        WriteFile(Path("pin.txt"), std::string("123456\n"));
        Register("second", CERTREFRESH_FAULT_MODULE);
        SetEnvironment("CERTREFRESH_FAULT_FORWARD", SoftHsmToken::kModulePath);
        SetEnvironment("CERTREFRESH_FAULT_FORWARD_SOFTHSM2_CONF", secondConfig);
        GiveToNobody(folder.path());
        GiveToNobody(std::filesystem::path(second.File("x")).parent_path());
        GiveToNobody(std::filesystem::path(first->File("x")).parent_path());
    }

    // The token's configuration is the current one while it is written.
    void WriteCard(const SoftHsmToken& token, const std::string& holder, int keyIndex) {
        const TestAuthority authority = AcceptedAuthority();
        EVP_PKEY* key = GetTestKey(KeyType::EcP256, keyIndex);
        const X509Ptr old =
            IssueUserCertificate(authority, key, holder, 300, 15, KeyUsage::kDigitalSignature);
        renewals.push_back(
            IssueUserCertificate(authority, key, holder, 1, 700, KeyUsage::kDigitalSignature));
        WritePrivateKeyDerFile(token.File("01.key.der"), key);
        WriteDerFile(token.File("01.der"), old.get());
        token.WriteObject(token.File("01.key.der"), "privkey", "01", "Signing");
        token.WriteObject(token.File("01.der"), "cert", "01", "Signing");
    }

    Run DryRun(const std::string& token) {
        return RunAsUser({"--store", "card", "--token", token, "--pin-file",
                          Path("pin.txt").string(), "--zip", Path("renewed.zip").string(),
                          "--dry-run"});
    }

    Run Check(const std::string& token) {
        return RunAsUser({"--check", "--store", "card", "--token", token, "--zip",
                          Path("renewed.zip").string(), "--format", "json"});
    }

    // The stores of the check's rows.
    static std::set<std::string> StoresOf(const std::string& json) {
        rapidjson::Document document;
        document.Parse(json.c_str());
        std::set<std::string> stores;
        if (document.HasParseError() || !document.HasMember("rows")) return stores;
        for (const auto& row : document["rows"].GetArray()) stores.insert(row["store"].GetString());
        return stores;
    }

    std::vector<X509Ptr> renewals;
    SoftHsmToken second;
    std::optional<SoftHsmToken> first;
};

}  // namespace

// --token picks among the tokens of every registered module, by label or by URI, for a
// renewal and for the check; a name that fits none, or several, is a usage error that lists
// every token as a URI with its manufacturer, model and serial number.
TEST_F(RegisteredModulesTest, TokenNamesOneTokenAmongEveryModule) {
    const Run secondByLabel = DryRun("Second Card");
    EXPECT_EQ(secondByLabel.exitCode, 0) << secondByLabel.err;
    EXPECT_TRUE(Contains(secondByLabel.out, "Second Holder")) << secondByLabel.out;
    EXPECT_FALSE(Contains(secondByLabel.out, "First Holder")) << secondByLabel.out;
    EXPECT_EQ(StoresOf(Check("Second Card").out), std::set<std::string>{"Second Card"});

    const Run nobody = DryRun("pkcs11:token=Nobody");
    EXPECT_EQ(nobody.exitCode, 2) << nobody.err;
    EXPECT_TRUE(Contains(nobody.err, "--token pkcs11:token=Nobody matches no token")) << nobody.err;
    const auto uriOf = [&nobody](const std::string& label) {
        const size_t start = nobody.err.find("  pkcs11:token=" + label + ";");
        if (start == std::string::npos) return std::string();
        return nobody.err.substr(start + 2, nobody.err.find('\n', start) - start - 2);
    };
    const std::string firstUri = uriOf("First%20Card");
    ASSERT_TRUE(Contains(firstUri, ";manufacturer=SoftHSM%20project;model=SoftHSM%20v2;serial="))
        << nobody.err;
    ASSERT_FALSE(uriOf("Second%20Card").empty()) << nobody.err;
    const Run checkNobody = Check("pkcs11:token=Nobody");
    EXPECT_EQ(checkNobody.exitCode, 2) << checkNobody.out;
    EXPECT_TRUE(Contains(checkNobody.err, "matches no token")) << checkNobody.err;

    // The URI with the serial number the listing gave, through the probe of each module.
    const Run firstByUri = DryRun(firstUri);
    EXPECT_EQ(firstByUri.exitCode, 0) << firstUri << "\n" << firstByUri.err;
    EXPECT_TRUE(Contains(firstByUri.out, "First Holder")) << firstByUri.out;
    EXPECT_FALSE(Contains(firstByUri.out, "Second Holder")) << firstByUri.out;
    const Run checkFirst = Check(firstUri);
    EXPECT_EQ(checkFirst.exitCode, 5) << checkFirst.err;
    EXPECT_EQ(StoresOf(checkFirst.out), std::set<std::string>{"First Card"}) << checkFirst.out;

    const Run several = DryRun("pkcs11:model=SoftHSM%20v2");
    EXPECT_EQ(several.exitCode, 2) << several.err;
    EXPECT_TRUE(Contains(several.err, "matches several tokens")) << several.err;
    EXPECT_EQ(Check("pkcs11:model=SoftHSM%20v2").exitCode, 2);
}

TEST_P(CardObjectReadTest, TheCheckEndsAndStillReadsTheGoodToken) {
    ExpectCheckNamesTheModule(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    CrashesAndHangsInTheSearch, CardObjectReadTest,
    ::testing::Values(ModuleFault{"crash", "C_OpenSession", "crashed"},
                      ModuleFault{"hang", "C_OpenSession", "stopped answering"},
                      ModuleFault{"crash", "C_FindObjects", "crashed"},
                      ModuleFault{"hang", "C_FindObjects", "stopped answering"}),
    [](const ::testing::TestParamInfo<ModuleFault>& info) {
        return std::string(info.param.action) + "_" + (info.param.function + 2);
    });
