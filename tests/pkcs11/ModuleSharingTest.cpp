// One library shared by every card object over it, and the token-session guard.
#include <gmock/gmock.h>

#include "FaultModuleFixture.h"
#include "pkcs11/TokenSession.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

size_t Count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

}  // namespace

// Two objects over one library (two tokens of one run): the library is initialized once, the
// first to go leaves it working for the other, and the last one finalizes it.
TEST_F(FaultModuleTest, ObjectsOverOneLibraryShareItsInitialization) {
    auto first = Create();
    auto second = Create();
    ASSERT_TRUE(first->IsInitialized());
    EXPECT_TRUE(second->IsInitialized());
    EXPECT_EQ(second->GetManufacturerId(), first->GetManufacturerId());
    EXPECT_EQ(Count(CallNames(), "C_Initialize"), 1u);
    EXPECT_THAT(events.Errors(), IsEmpty());

    second->SelectSlot(1);
    ASSERT_TRUE(second->OpenSession(false));
    first.reset();
    EXPECT_EQ(Count(CallNames(), "C_Finalize"), 0u);
    EXPECT_THAT(second->GetSlotList(true), ElementsAre(1u));
    EXPECT_TRUE(second->CloseSession());
    second.reset();
    EXPECT_EQ(Count(CallNames(), "C_Finalize"), 1u);
    EXPECT_THAT(events.Errors(), IsEmpty());
}

// A library that another part of the process initialized first answers
// CKR_CRYPTOKI_ALREADY_INITIALIZED: it is used as it is, and finalizing it is left to them.
TEST_F(FaultModuleTest, ALibraryInitializedElsewhereIsUsedAndNotFinalized) {
    // Another part of the process (another library over Cryptoki) initializes it itself.
    const std::unique_ptr<DynamicLibrary> elsewhere = DynamicLibrary::Load(module.path());
    ASSERT_NE(elsewhere, nullptr);
    CK_FUNCTION_LIST* functions = nullptr;
    ASSERT_EQ(reinterpret_cast<CK_C_GetFunctionList>(elsewhere->FindSymbol("C_GetFunctionList"))(
                  &functions),
              CKR_OK);
    ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
    module->ClearCalls();

    auto token = Create();
    EXPECT_TRUE(token->IsLoaded());
    EXPECT_TRUE(token->IsInitialized());
    EXPECT_THAT(events.Errors(), IsEmpty());
    token->SelectSlot(1);
    EXPECT_TRUE(token->OpenSession(false));
    EXPECT_TRUE(token->CloseSession());
    token.reset();
    EXPECT_EQ(Count(CallNames(), "C_Initialize"), 1u);
    EXPECT_EQ(Count(CallNames(), "C_Finalize"), 0u);
    EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);
}

// The guard tells the module's answers and, whatever happened, logs out before it closes.
TEST_F(FaultModuleTest, TokenSessionTellsTheModulesAnswersAndEndsWhatItBegan) {
    struct Case {
        const char* name;
        CK_RV openFails;   // CKR_OK: the session opens
        CK_RV loginFails;  // CKR_OK: the login succeeds
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"logged in", CKR_OK, CKR_OK, {"C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"}},
        {"wrong PIN", CKR_OK, CKR_PIN_INCORRECT, {"C_OpenSession", "C_Login", "C_CloseSession"}},
        {"no session", CKR_TOKEN_NOT_PRESENT, CKR_OK, {"C_OpenSession"}},
    };
    auto token = Create();
    token->SelectSlot(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        module->ClearCalls();
        module->ClearFailures();
        if (c.openFails != CKR_OK) module->FailCall("C_OpenSession", c.openFails);
        if (c.loginFails != CKR_OK) module->FailCall("C_Login", c.loginFails);
        {
            TokenSession session(*token);
            EXPECT_EQ(session.Open(true), c.openFails);
            if (session.IsOpen()) {
                EXPECT_EQ(session.LogIn(std::string_view("1234")), c.loginFails);
                EXPECT_EQ(session.IsLoggedIn(), c.loginFails == CKR_OK);
                EXPECT_EQ(session.LastResult(), c.loginFails);
            }
        }
        EXPECT_EQ(CallNames(), c.calls);
        EXPECT_FALSE(token->HasSession());
        EXPECT_FALSE(token->IsLoggedIn());
    }
}
