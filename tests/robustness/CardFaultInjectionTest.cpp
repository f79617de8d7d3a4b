// Every Cryptoki call of a whole card renewal, made to fail once in turn.
//
// The card is a SoftHSM2 token reached through the fault-injecting module, which forwards
// to SoftHSM2. A run with no failure counts the calls; then, for each n, a fresh token is
// renewed with the n-th call failing. Each run must end (the test's time-out catches a
// hang) with a message or a failed task line, or complete; it must leave no session open
// and no module initialized; the token must still hold the private key, and the renewed ID
// exactly one certificate, the old or the new one.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "InMemoryPersonalStore.h"
#include "ScriptedInterface.h"
#include "WorkflowCerts.h"
#include "app/RenewalWorkflow.h"
#include "fault/FaultModuleHandle.h"
#include "support/CertFactory.h"
#include "support/TempDir.h"
#include "token/EventCapture.h"
#include "token/SoftHsmToken.h"
#include "token/TestKeys.h"

using namespace TestSupport;

namespace {

constexpr const char* kCardId = "c0de";
constexpr const char* kCardLabel = "Card signing";

struct CallSummary {
    std::vector<std::string> names;
    long openSessions = 0;     // successful C_OpenSession calls
    long closedSessions = 0;   // C_CloseSession calls, whatever their result
    long initializations = 0;  // successful C_Initialize calls
    long finalizations = 0;    // C_Finalize calls, whatever their result
    bool finalizeFailed = false;
};

CallSummary Summarize(const std::vector<fault::RecordedCall>& calls) {
    CallSummary summary;
    for (const fault::RecordedCall& call : calls) {
        summary.names.push_back(call.function);
        if (call.function == "C_OpenSession" && call.result == CKR_OK) ++summary.openSessions;
        if (call.function == "C_CloseSession") ++summary.closedSessions;
        if (call.function == "C_Initialize" && call.result == CKR_OK) ++summary.initializations;
        if (call.function == "C_Finalize") {
            ++summary.finalizations;
            summary.finalizeFailed = call.result != CKR_OK;
        }
    }
    return summary;
}

struct RunRecord {
    WorkflowResult result;
    ScriptedInterface ui;
    CallSummary calls;
    std::string failedFunction;  // the call that was made to fail
    std::string objectsAfter;    // pkcs11-tool --list-objects --login afterwards
    // The certificate objects with the renewed ID afterwards, and the value of the one
    // pkcs11-tool reads under it.
    int certificatesWithId = 0;
    std::vector<unsigned char> certificateWithId;
};

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The certificate objects of a pkcs11-tool listing whose ID is `idHex`.
int CountCertificatesWithId(const std::string& listing, const std::string& idHex) {
    int count = 0;
    const std::string marker = "Certificate Object";
    for (size_t at = listing.find(marker); at != std::string::npos;) {
        const size_t next = listing.find(" Object", at + marker.size());
        const std::string block = listing.substr(at, next == std::string::npos ? next : next - at);
        if (block.find("ID:         " + idHex + "\n") != std::string::npos) ++count;
        at = listing.find(marker, at + marker.size());
    }
    return count;
}

class CardFaultInjectionTest : public ::testing::Test {
  protected:
    CardFaultInjectionTest() {
        keys_ =
            MakeKeyFiles(scratch_.path().string(), "card", KeyAlgorithm::Rsa2048, "Card Holder");
        key_ = LoadPrivateKey(keys_.privateKey);
        authority_ = AcceptedAuthority();
        oldCertificate_ = IssueUserCertificate(authority_, key_.get(), "Card Holder", 300, 30);
        newCertificate_ = IssueUserCertificate(authority_, key_.get(), "Card Holder", 1, 700);
        setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
    }
    ~CardFaultInjectionTest() override { unsetenv("XDG_STATE_HOME"); }

    // One renewal of a fresh token; `failCall` (1-based, 0: none) is the call that fails.
    RunRecord Renew(unsigned long failCall) {
        SoftHsmToken token;
        const std::string certificateFile = token.File("old.der");
        WriteDerFile(certificateFile, oldCertificate_.get());
        token.WriteObject(keys_.privateKey, "privkey", kCardId, kCardLabel);
        token.WriteObject(keys_.publicKey, "pubkey", kCardId, kCardLabel);
        token.WriteObject(certificateFile, "cert", kCardId, kCardLabel);

        FaultModuleHandle module;
        if (!module->ForwardTo(SoftHsmToken::kModulePath)) throw std::runtime_error("SoftHSM2");
        if (failCall > 0) module->FailNthCall(failCall, CKR_GENERAL_ERROR);

        RunRecord record;
        record.ui.pins = {token.userPin()};
        record.ui.slots = {size_t{0}};
        WorkflowServices services;
        services.openPersonalStore = InMemoryPersonalStoreOpener(store_);
        services.pkcs11ModulePath = [&module] { return module.path(); };
        services.queryRepository = [this](const std::string&, std::string&, Cancellation&,
                                          RenewalFilter&) {
            OwnedCertificateSet set;
            set.Insert(X509Ptr(X509_dup(newCertificate_.get())));
            return set;
        };
        services.readArchive = [](const std::string&, std::string&, RenewalFilter&) {
            return OwnedCertificateSet();
        };

        record.result = RunRenewalWorkflow(StoreKindId::Token, false, record.ui, services);

        const std::vector<fault::RecordedCall> calls = module->GetCalls();
        record.calls = Summarize(calls);
        for (const fault::RecordedCall& call : calls) {
            if (call.injected) record.failedFunction = call.function;
        }
        // A run whose C_Finalize failed leaves SoftHSM2 initialized in this process.
        if (record.calls.finalizeFailed) module->FinalizeForwarded();
        module->Reset();
        record.objectsAfter = token.ListObjects();
        record.certificatesWithId = CountCertificatesWithId(record.objectsAfter, kCardId);
        if (record.certificatesWithId == 1) {
            const std::string file = token.File("after.der");
            token.Pkcs11Tool(
                {"--read-object", "--type", "cert", "--id", kCardId, "--output-file", file});
            record.certificateWithId = ReadFileBytes(file);
        }
        return record;
    }

    TempDir scratch_{"certrefresh-card-keys"};
    TempDir state_{"certrefresh-state"};
    KeyFiles keys_;
    EvpPkeyPtr key_;
    TestAuthority authority_;
    X509Ptr oldCertificate_;
    X509Ptr newCertificate_;
    std::shared_ptr<InMemoryStoreContent> store_ = std::make_shared<InMemoryStoreContent>();
    EventCapture events_;
    MessageBoxCapture boxes_;
};

// The message that stops the run when the first call of these functions fails while the
// card is opened.
const std::map<std::string, std::string> kOpeningMessages = {
    {"C_Initialize", "PKCS#11 initialize error"},
    {"C_GetSlotList", "No token is connected to the computer!"},
    {"C_GetTokenInfo", "PKCS#11 get token info error"},
    {"C_OpenSession", "PKCS#11 open session error"},
    {"C_Login", "PKCS#11 log in error"},
};

bool Showed(const ScriptedInterface& ui, const std::string& text) {
    return std::any_of(ui.messages.begin(), ui.messages.end(),
                       [&text](const auto& message) { return message.text == text; });
}

bool AnyTaskFailed(const ScriptedInterface& ui) {
    return std::any_of(ui.taskResults.begin(), ui.taskResults.end(),
                       [](const auto& result) { return !result.second; });
}

}  // namespace

TEST_F(CardFaultInjectionTest, EveryCryptokiCallFailingOnceEndsCleanlyAndKeepsTheKey) {
    const RunRecord clean = Renew(0);
    ASSERT_TRUE(clean.result.confirmed) << "the run without failures must renew the card";
    ASSERT_EQ(clean.certificatesWithId, 1) << clean.objectsAfter;
    ASSERT_EQ(clean.certificateWithId, ToDer(newCertificate_.get()));
    ASSERT_FALSE(AnyTaskFailed(clean.ui));
    ASSERT_FALSE(clean.ui.taskResults.empty());
    const unsigned long callCount = clean.calls.names.size();
    ASSERT_GT(callCount, 10u);
    RecordProperty("cryptoki_calls", static_cast<int>(callCount));

    std::set<std::string> failedFunctions;
    for (unsigned long n = 1; n <= callCount; ++n) {
        const RunRecord run = Renew(n);
        SCOPED_TRACE("call " + std::to_string(n) + ": " + run.failedFunction);
        ASSERT_FALSE(run.failedFunction.empty()) << "the run made fewer calls than the clean one";
        const bool firstOfItsKind = failedFunctions.insert(run.failedFunction).second;

        const auto opening = kOpeningMessages.find(run.failedFunction);
        if (firstOfItsKind && opening != kOpeningMessages.end()) {
            EXPECT_TRUE(Showed(run.ui, opening->second)) << opening->second;
            EXPECT_FALSE(run.result.reachedRenewStep);
        }

        // It ended visibly: a message, a failed task line, or a finished renewal.
        EXPECT_TRUE(!run.ui.messages.empty() || AnyTaskFailed(run.ui) || run.result.confirmed);
        // A failed delete leaves the old certificate beside the new one. A failed install
        // beside the old one (the token failing, not refusing a second certificate under
        // the ID) fails that change and deletes nothing.
        if (run.failedFunction == "C_DestroyObject") {
            EXPECT_TRUE(AnyTaskFailed(run.ui));
        }
        if (run.failedFunction == "C_CreateObject") {
            EXPECT_TRUE(AnyTaskFailed(run.ui));
            EXPECT_EQ(run.certificateWithId, ToDer(oldCertificate_.get())) << run.objectsAfter;
        }
        // Nothing left open: every session opened was closed, the module finalized.
        EXPECT_EQ(run.calls.closedSessions, run.calls.openSessions);
        EXPECT_GE(run.calls.finalizations, run.calls.initializations);
        // The renewed ID holds exactly one certificate, the old or the new one, or both
        // when a failure in the apply step kept the old one beside the new one (the next run
        // proposes only deleting the old one).
        if (run.certificatesWithId == 2) {
            EXPECT_TRUE(run.result.confirmed && AnyTaskFailed(run.ui)) << run.objectsAfter;
        } else {
            EXPECT_EQ(run.certificatesWithId, 1) << run.objectsAfter;
            EXPECT_TRUE(run.certificateWithId == ToDer(oldCertificate_.get()) ||
                        run.certificateWithId == ToDer(newCertificate_.get()));
        }
        // Whatever failed once, the journal was settled within the run.
        EXPECT_TRUE(std::filesystem::is_empty(state_.path()) ||
                    std::filesystem::is_empty(state_.path() / "certrefresh"));
        // The key pair stays on the token whatever failed.
        EXPECT_NE(run.objectsAfter.find("Private Key Object"), std::string::npos)
            << run.objectsAfter;
    }
    // The card branch and the apply step were both reached by the failures.
    for (const char* function :
         {"C_Initialize", "C_OpenSession", "C_Login", "C_FindObjects", "C_GetAttributeValue",
          "C_DestroyObject", "C_CreateObject", "C_Logout", "C_CloseSession", "C_Finalize"}) {
        EXPECT_TRUE(failedFunctions.count(function)) << function;
    }
}
