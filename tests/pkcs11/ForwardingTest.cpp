// The fault-injecting module in front of SoftHSM2: the layer's runs behave as on the real
// module, and every single Cryptoki call of a run may fail without harm.
#include <gmock/gmock.h>

#include <set>

#include "fault/FaultModuleHandle.h"
#include "token/EventCapture.h"
#include "token/SoftHsmSession.h"
#include "token/TestKeys.h"

using ::testing::IsEmpty;

namespace {

// Failures of these calls are silent by design: an empty slot list, no identification,
// no object size, no session information.
const std::set<std::string> kSilentFailures = {"C_GetSlotList", "C_GetInfo", "C_GetObjectSize",
                                               "C_GetSessionInfo"};

struct RunResult {
    bool renewed = false;
    size_t certificates = 0;
};

// What the card branch and the apply step do: open, log in, read, replace the certificate,
// log out, close. Stops where the layer reports a failure, as the callers do.
RunResult RenewOnce(const std::string& modulePath, const SoftHsmToken& token, X509* renewed) {
    RunResult result;
    auto layer = CreatePKCS11(DynamicLibrary::Load(modulePath));
    if (!layer || !layer->IsLoaded() || !layer->IsInitialized()) return result;
    if (SelectTokenByLabel(*layer, token.label()) && layer->OpenSession(true)) {
        layer->GetSessionInfo();
        if (layer->Login(token.userPin(), false, nullptr)) {
            const auto content = layer->ReadTokenContent();
            result.certificates = content->certificates.size();
            for (const auto& [handle, entry] : content->certificates) {
                if (layer->DestroyObject(handle) &&
                    layer->CreateCertificate(entry.GetId(), entry.label, 0, renewed)) {
                    result.renewed = true;
                }
            }
        }
        if (layer->IsLoggedIn()) layer->Logout();
        if (layer->HasSession()) layer->CloseSession();
    }
    return result;
}

class ForwardingTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(module->ForwardTo(SoftHsmToken::kModulePath)); }

    // A token with one certificate and its public key, written by pkcs11-tool.
    std::unique_ptr<SoftHsmToken> PrepareToken() {
        auto token = std::make_unique<SoftHsmToken>();
        token->WriteObject(keys.ec.certificate, "cert", "0a0b", "Certificate");
        token->WriteObject(keys.ec.publicKey, "pubkey", "0a0b", "Public key");
        return token;
    }

    EventCapture events;
    FaultModuleHandle module;
    const TestKeys& keys = TestKeys::Get();
    X509Ptr renewed = LoadCertificate(keys.rsa.certificate);
};

}  // namespace

TEST_F(ForwardingTest, ARunThroughTheModuleReachesTheRealToken) {
    const auto token = PrepareToken();
    const RunResult result = RenewOnce(module.path(), *token, renewed.get());
    EXPECT_TRUE(result.renewed);
    EXPECT_EQ(result.certificates, 1u);
    EXPECT_THAT(events.Errors(), IsEmpty());
    // The module saw the template the layer sent to SoftHSM2.
    const auto calls = module->GetCalls();
    const auto create = std::find_if(calls.begin(), calls.end(),
                                     [](const auto& c) { return c.function == "C_CreateObject"; });
    ASSERT_NE(create, calls.end());
    EXPECT_EQ(create->attributes.size(), 9u);  // with issuer and serial number
    EXPECT_EQ(create->result, CKR_OK);
    EXPECT_THAT(token->ListObjects(), ::testing::HasSubstr("subject:    DN: CN=RSA test"));
}

TEST_F(ForwardingTest, EveryCallOfARunFailsOnceInTurnWithoutHarm) {
    size_t callsInCleanRun = 0;
    {
        const auto token = PrepareToken();
        module->ClearCalls();
        ASSERT_TRUE(RenewOnce(module.path(), *token, renewed.get()).renewed);
        callsInCleanRun = module->GetCalls().size();
    }
    ASSERT_GT(callsInCleanRun, 20u);
    for (unsigned long n = 1; n <= callsInCleanRun; ++n) {
        const auto token = PrepareToken();
        module->ClearCalls();
        events.Clear();
        module->FailNthCall(n, CKR_DEVICE_ERROR);
        const RunResult result = RenewOnce(module.path(), *token, renewed.get());
        ASSERT_TRUE(module->NthCallFailed()) << "call " << n;
        module->ClearFailures();
        module->FinalizeForwarded();  // in case C_Finalize was the one that failed

        const auto calls = module->GetCalls();
        const auto failed =
            std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.injected; });
        ASSERT_NE(failed, calls.end());
        const std::string function = failed->function;
        const auto errors = events.Errors();
        if (kSilentFailures.count(function) != 0) {
            EXPECT_THAT(errors, IsEmpty()) << function;
        } else {
            ASSERT_FALSE(errors.empty()) << function;
            EXPECT_THAT(errors.front(), ::testing::HasSubstr("Error code: 00000030")) << function;
        }
        // A renewal either happened completely or left the old certificate in place.
        const std::string listing = token->ListObjects();
        const bool hasNew = listing.find("CN=RSA test") != std::string::npos;
        const bool hasOld = listing.find("CN=EC test") != std::string::npos;
        if (function == "C_CreateObject") {
            EXPECT_FALSE(hasNew || hasOld) << "the old certificate is gone, the new one failed";
        } else {
            EXPECT_NE(hasNew, hasOld) << function;
            EXPECT_EQ(result.renewed, hasNew) << function;
        }
    }
}
