// Binding to a module, initialization, identification, destruction, clones.
#include <gmock/gmock.h>

#include <pthread.h>
#include <signal.h>

#include <functional>

#include "FaultModuleFixture.h"
#include "platform/EventLog.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

// Follows a PKCS11 object from creation to destruction against a module that can be told to fail
// chosen calls. Creation takes the function list, calls C_Initialize and then C_GetInfo, and the
// tests break that chain at different points. Results are read from the object's own state, the
// calls the module recorded and the events that were logged. Calls and events pile up over a test,
// so many tests clear them after the setup to see one step alone. Tests about unloading load a
// private copy of the module, because the fixture keeps its own one in use after the object is
// gone.
constexpr const char* kNoFunctionList = "NO FUNCTIONLIST POINTER";

}  // namespace

TEST_F(FaultModuleTest, WithoutAModuleTheObjectIsUnboundAndUnloadsNothing) {
    // A null library still yields an object, so callers have to ask IsLoaded and cannot rely on a
    // null result.
    auto token = CreatePKCS11(nullptr);
    ASSERT_NE(token, nullptr);
    EXPECT_FALSE(token->IsLoaded());
    EXPECT_FALSE(token->IsInitialized());
    EXPECT_EQ(token->GetFunctionList(), nullptr);
    EXPECT_THAT(events.Errors(), ElementsAre("No module!"));
    token.reset();
    // Destruction adds its own error because there is no function list to finalize through. The
    // first error is still listed since nothing cleared the events in between.
    EXPECT_THAT(events.Errors(), ElementsAre("No module!", kNoFunctionList));
}

TEST_F(FaultModuleTest, ALibraryWithoutTheExportIsReportedAndStaysLoaded) {
    const std::string path = CERTREFRESH_NO_FUNCTION_LIST_MODULE;
    auto token = CreatePKCS11(DynamicLibrary::Load(path));
    // IsLoaded tells whether a function list was obtained, not whether the library is in memory:
    // here the library is loaded and the answer is still false.
    EXPECT_FALSE(token->IsLoaded());
    const auto logged = events.Events();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].type, "error");
    EXPECT_THAT(logged[0].text,
                MatchesRegex("Get Procedure Address ERROR! Error code: [0-9a-f]{8}"));
    // The loader's own words follow, so the reader sees which symbol was missing.
    EXPECT_EQ(logged[1].type, "information");
    EXPECT_THAT(logged[1].text, ::testing::HasSubstr("C_GetFunctionList"));
    token.reset();
    EXPECT_EQ(events.Errors().back(), kNoFunctionList);
    // Without a function list the destructor stops at its error, and the library is not unloaded.
    EXPECT_TRUE(FaultModuleHandle::IsLoaded(path));
}

TEST_F(FaultModuleTest, AFailingGetFunctionListLeavesTheObjectUnbound) {
    // Has to be set before Create, because binding happens during creation.
    module->FailCall("C_GetFunctionList", CKR_HOST_MEMORY);
    auto token = Create();
    EXPECT_FALSE(token->IsLoaded());
    EXPECT_FALSE(token->IsInitialized());
    // CKR_HOST_MEMORY is 2, and codes are printed as eight hexadecimal digits, hence 00000002.
    EXPECT_THAT(events.Errors(), ElementsAre("Get Function List ERROR! Error code: 00000002"));
    // C_Initialize is absent: without a function list creation goes no further.
    EXPECT_THAT(CallNames(), ElementsAre("C_GetFunctionList"));
}

TEST_F(FaultModuleTest, AFailingInitializeIsBoundButNotInitializedAndIsNotFinalized) {
    module->FailCall("C_Initialize", CKR_GENERAL_ERROR);
    auto token = Create();
    EXPECT_TRUE(token->IsLoaded());
    EXPECT_FALSE(token->IsInitialized());
    EXPECT_THAT(events.Errors(), ElementsAre("INITIALIZE ERROR! Error code: 00000005"));
    token.reset();
    // The calls were not cleared, so this is the object's whole life. C_Finalize is missing
    // because a module that was never initialized must not be finalized.
    EXPECT_THAT(CallNames(), ElementsAre("C_GetFunctionList", "C_Initialize"));
    EXPECT_THAT(events.Errors(), ElementsAre("INITIALIZE ERROR! Error code: 00000005"));
}

TEST_F(FaultModuleTest, DestroyingAnObjectUnloadsTheModuleEvenWhenInitializeFailed) {
    FaultModuleHandle copy(PrivateModuleCopy());
    // The copy is loaded twice from the same path, which gives one module in memory, so a failure
    // set through this handle also meets the object created below.
    copy->FailCall("C_Initialize", CKR_GENERAL_ERROR);
    auto token = CreatePKCS11(DynamicLibrary::Load(copy.path()));
    EXPECT_FALSE(token->IsInitialized());
    copy.Close();  // only the object holds the module now
    EXPECT_TRUE(FaultModuleHandle::IsLoaded(copy.path()));
    token.reset();
    EXPECT_FALSE(FaultModuleHandle::IsLoaded(copy.path()));
}

TEST_F(FaultModuleTest, AFailingGetInfoLeavesTheIdentificationEmptyWithoutAnEvent) {
    module->FailCall("C_GetInfo", CKR_FUNCTION_FAILED);
    auto token = Create();
    EXPECT_TRUE(token->IsInitialized());
    // A successful C_GetInfo logs one information event, so an empty log shows that the failure is
    // passed over in silence and initialization still counts.
    EXPECT_THAT(events.Events(), IsEmpty());
    EXPECT_EQ(token->GetManufacturerId(), "");
    EXPECT_EQ(token->GetLibraryDescription(), "");
    EXPECT_EQ(token->GetCryptokiVersion().major, 0);
}

namespace {

// One row of the table: what the module answers in CK_INFO, and the whole text of the single event
// that must follow from it.
struct InfoCase {
    std::string manufacturer;  // padded with blanks to 32 unless it holds a zero byte
    CK_VERSION cryptoki;
    std::string expectedEvent;
};

class InfoEventTest : public FaultModuleTest, public ::testing::WithParamInterface<InfoCase> {};

}  // namespace

TEST_P(InfoEventTest, PrintsTheFieldsAsDelivered) {
    CK_INFO info = module->GetDefaultInfo();
    fault::PadText(info.manufacturerID, GetParam().manufacturer);
    if (GetParam().manufacturer.find('\0') != std::string::npos) {
        // Writes the bytes again with the zero included, so that the field begins with M, a, 0, k,
        // e, r whatever PadText made of such a text.
        std::memcpy(info.manufacturerID, GetParam().manufacturer.data(),
                    GetParam().manufacturer.size());
    }
    fault::PadText(info.libraryDescription, "Lib");
    info.cryptokiVersion = GetParam().cryptoki;
    info.libraryVersion = {3, 7};
    info.flags = 0x55;
    module->SetInfo(info);
    auto token = Create();
    const auto logged = events.Events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].type, "information");
    EXPECT_EQ(logged[0].text, GetParam().expectedEvent);
    // The getter returns all 32 bytes, blanks and zero byte included, while the event text ends at
    // the first zero. The explicit length keeps the expected string from being cut there too.
    EXPECT_EQ(token->GetManufacturerId(),
              std::string(reinterpret_cast<const char*>(info.manufacturerID), 32));
    EXPECT_EQ(token->GetLibraryDescription(), "Lib" + std::string(29, ' '));
    EXPECT_EQ(token->GetLibraryFlags(), 0x55u);
    EXPECT_EQ(token->GetLibraryVersion().minor, 7);
}

// "Maker" has 5 characters and "Lib" has 3, so 27 and 29 blanks fill their fields to 32. The
// cryptoki minor number is printed with two digits, so {2, 1} becomes 2.01, but the library's is
// not: {3, 7} stays 3.7. In the last row the zero byte ends the manufacturer after "Ma", with no
// blanks behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfoEventTest,
    ::testing::Values(
        InfoCase{"Maker",
                 {2, 20},
                 "Manufacturer ID: Maker" + std::string(27, ' ') + ", library description: Lib" +
                     std::string(29, ' ') + ", library version: 3.7, cryptoki version: 2.20"},
        InfoCase{"Maker",
                 {2, 1},
                 "Manufacturer ID: Maker" + std::string(27, ' ') + ", library description: Lib" +
                     std::string(29, ' ') + ", library version: 3.7, cryptoki version: 2.01"},
        InfoCase{std::string("Ma\0ker", 6),
                 {2, 40},
                 "Manufacturer ID: Ma, library description: Lib" + std::string(29, ' ') +
                     ", library version: 3.7, cryptoki version: 2.40"}));

TEST_F(FaultModuleTest, DestructionFinalizesOnceAndUnloads) {
    auto token = Create();
    // Drops the calls made by creation. The fixture's handle keeps the module loaded, so its
    // record can still be read after the reset.
    module->ClearCalls();
    token.reset();
    const auto finalize = CallsOf("C_Finalize");
    ASSERT_EQ(finalize.size(), 1u);
    // PKCS #11 reserves the argument of C_Finalize and requires it to be null.
    EXPECT_TRUE(finalize[0].nullPointer);
    EXPECT_THAT(events.Errors(), IsEmpty());
}

TEST_F(FaultModuleTest, AFailingFinalizeIsReportedAndTheModuleIsStillUnloaded) {
    FaultModuleHandle copy(PrivateModuleCopy());
    copy->FailCall("C_Finalize", CKR_FUNCTION_FAILED);
    auto token = CreatePKCS11(DynamicLibrary::Load(copy.path()));
    copy.Close();
    token.reset();
    EXPECT_THAT(events.Errors(), ElementsAre("FINALIZE ERROR! Error code: 00000006"));
    // The failed C_Finalize must not cut the destructor short, or the library would stay in memory
    // with nobody left to release it.
    EXPECT_FALSE(FaultModuleHandle::IsLoaded(copy.path()));
}

TEST_F(FaultModuleTest, DestroyingACloneNeitherFinalizesNorUnloads) {
    auto token = Create();
    auto clone = token->Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(clone->IsLoaded());
    EXPECT_TRUE(clone->IsInitialized());
    // The clone shares the function list and the initialized state, but the session and the
    // identification texts do not come along.
    EXPECT_EQ(clone->GetFunctionList(), token->GetFunctionList());
    EXPECT_FALSE(clone->HasSession());
    EXPECT_EQ(clone->GetManufacturerId(), "");
    // From here to the check below, any recorded call could come only from the clone.
    module->ClearCalls();
    clone->Reinitialize();  // a clone never re-initializes the shared module
    clone.reset();
    EXPECT_THAT(CallNames(), IsEmpty());
    EXPECT_THAT(events.Errors(), IsEmpty());
    // The original still works.
    EXPECT_THAT(token->GetSlotList(true), ElementsAre(1u));
    token->SelectSlot(1);
    EXPECT_TRUE(token->OpenSession(false));
}

TEST_F(FaultModuleTest, DestroyingACloneLeavesTheModuleLoadedUntilTheOriginalGoes) {
    FaultModuleHandle copy(PrivateModuleCopy());
    auto token = CreatePKCS11(DynamicLibrary::Load(copy.path()));
    auto clone = token->Clone();
    // With the test's handle closed, what keeps the module in memory is the original object.
    copy.Close();
    clone.reset();
    EXPECT_TRUE(FaultModuleHandle::IsLoaded(copy.path()));
    token.reset();
    EXPECT_FALSE(FaultModuleHandle::IsLoaded(copy.path()));
}

TEST_F(FaultModuleTest, ReinitializeFinalizesAndInitializesAgain) {
    auto token = Create();
    module->ClearCalls();
    // Removes the information event of the creation, so the one counted below belongs to the
    // second C_GetInfo.
    events.Clear();
    token->Reinitialize();
    EXPECT_THAT(CallNames(), ElementsAre("C_Finalize", "C_Initialize", "C_GetInfo"));
    EXPECT_TRUE(token->IsInitialized());
    ASSERT_EQ(events.Events().size(), 1u);
    EXPECT_EQ(events.Events()[0].type, "information");
}

TEST_F(FaultModuleTest, ReinitializeStopsWhenFinalizeFails) {
    auto token = Create();
    module->ClearCalls();
    // The final 1 limits the failure to one call.
    module->FailCall("C_Finalize", CKR_DEVICE_ERROR, 0, 1);
    token->Reinitialize();
    EXPECT_THAT(CallNames(), ElementsAre("C_Finalize"));
    // A module that could not be finalized is still initialized, so the state stays true and
    // C_Initialize is not called a second time.
    EXPECT_TRUE(token->IsInitialized());
    EXPECT_THAT(events.Errors(), ElementsAre("FINALIZE ERROR! Error code: 00000030"));
}

TEST_F(FaultModuleTest, ReinitializeAfterAFailedInitializeOnlyInitializes) {
    // Fails once: the C_Initialize inside Create is refused and the one inside Reinitialize goes
    // through.
    module->FailCall("C_Initialize", CKR_GENERAL_ERROR, 0, 1);
    auto token = Create();
    ASSERT_FALSE(token->IsInitialized());
    module->ClearCalls();
    token->Reinitialize();
    // There is no C_Finalize in front, because the object knows that its first initialization
    // failed.
    EXPECT_THAT(CallNames(), ElementsAre("C_Initialize", "C_GetInfo"));
    EXPECT_TRUE(token->IsInitialized());
}

namespace {

// Every operation that calls the module, with a check that it failed.
using Operation = std::function<bool(PKCS11Base&)>;

std::vector<std::pair<std::string, Operation>> ModuleOperations() {
    // The lambdas that need this buffer capture a copy, since the local array is gone once the
    // table is returned. They are mutable because a captured copy is otherwise const and could not
    // serve as output.
    unsigned char buffer[16] = {};
    return {
        {"Reinitialize",
         [](PKCS11Base& t) {
             t.Reinitialize();
             // Reinitialize has no result to judge, so it counts as failed and the event it logs
             // is the real check.
             return true;
         }},
        {"GetSlotList", [](PKCS11Base& t) { return t.GetSlotList(true).empty(); }},
        {"GetSlotInfo", [](PKCS11Base& t) { return t.GetSlotInfo() == nullptr; }},
        {"IsTokenPresent", [](PKCS11Base& t) { return !t.IsTokenPresent(); }},
        {"GetTokenInfo", [](PKCS11Base& t) { return t.GetTokenInfo() == nullptr; }},
        {"OpenSession", [](PKCS11Base& t) { return !t.OpenSession(true); }},
        {"CloseSession", [](PKCS11Base& t) { return !t.CloseSession(); }},
        {"GetSessionInfo", [](PKCS11Base& t) { return t.GetSessionInfo() == nullptr; }},
        {"LoginAs", [](PKCS11Base& t) { return !t.LoginAs("1234", CKU_USER); }},
        {"Login", [](PKCS11Base& t) { return !t.Login("1234", false, nullptr); }},
        {"Logout", [](PKCS11Base& t) { return !t.Logout(); }},
        {"ReadTokenContent",
         [](PKCS11Base& t) {
             auto content = t.ReadTokenContent();
             // Failure shows here as a content object with four empty collections, not as a null
             // pointer.
             return content && content->certificates.empty() && content->publicKeys.empty() &&
                    content->privateKeys.empty() && content->dataObjects.empty();
         }},
        {"InitPIN", [](PKCS11Base& t) { return !t.InitPIN("1234"); }},
        {"SetPIN", [](PKCS11Base& t) { return !t.SetPIN("1234", "5678"); }},
        {"DestroyObject", [](PKCS11Base& t) { return !t.DestroyObject(1); }},
        {"CreateCertificate",
         [](PKCS11Base& t) { return !t.CreateCertificate("01", "l", 0, nullptr); }},
        {"CreatePublicKey", [](PKCS11Base& t) { return !t.CreatePublicKey("01", "l", nullptr); }},
        {"CreatePrivateKey", [](PKCS11Base& t) { return !t.CreatePrivateKey("01", "l", nullptr); }},
        {"CreateData", [](PKCS11Base& t) { return !t.CreateData(false, "l", "a", nullptr, 0); }},
        {"Decrypt",
         [buffer](PKCS11Base& t) mutable {
             CK_ULONG length = sizeof buffer;
             return !t.Decrypt(1, buffer, 4, buffer, &length);
         }},
        {"SignRsa",
         [buffer](PKCS11Base& t) mutable {
             CK_ULONG length = sizeof buffer;
             return !t.SignRsa(1, std::nullopt, buffer, 4, buffer, &length);
         }},
        {"SignEcdsa",
         [buffer](PKCS11Base& t) mutable {
             CK_ULONG length = sizeof buffer;
             return !t.SignEcdsa(1, std::nullopt, buffer, 4, buffer, &length);
         }},
        {"GetMechanismList", [](PKCS11Base& t) { return t.GetMechanismList().empty(); }},
        {"GenerateRsaKeyPair",
         [](PKCS11Base& t) {
             const unsigned char exponent[] = {1, 0, 1};
             return !t.GenerateRsaKeyPair("p", "01", "q", "01", 3, 2048, exponent, 3);
         }},
        {"GenerateEcKeyPair",
         [](PKCS11Base& t) {
             const unsigned char params[] = {6, 1, 1};
             return !t.GenerateEcKeyPair("p", "01", "q", "01", 3, params, 3);
         }},
        {"GetAttributeValue",
         [](PKCS11Base& t) { return t.GetAttributeValue(1, CKA_LABEL) == nullptr; }},
    };
}

}  // namespace

TEST_F(FaultModuleTest, EveryModuleOperationOfAnUnboundObjectReportsTheMissingList) {
    auto token = CreatePKCS11(nullptr);
    for (const auto& [name, operation] : ModuleOperations()) {
        // The first pass also discards the "No module!" event of the creation. Clearing on every
        // pass lets the check below demand exactly one error per operation, so reporting the same
        // cause twice fails as well.
        events.Clear();
        EXPECT_TRUE(operation(*token)) << name;
        EXPECT_THAT(events.Errors(), ElementsAre(kNoFunctionList)) << name;
    }
    // Plain reads call nothing and report nothing.
    events.Clear();
    EXPECT_FALSE(token->HasSession());
    EXPECT_EQ(token->GetSessionHandle(), 0u);
    EXPECT_FALSE(token->IsLoggedIn());
    token->SelectSlot(4);
    EXPECT_THAT(events.Events(), IsEmpty());
}

TEST_F(FaultModuleTest, WithTheEventSourceClosedFailuresGiveTheSameResultsSilently) {
    // Closed before the first object is created, so that the "No module!" error falls into the
    // silent time too.
    CloseEventSource();
    auto unbound = CreatePKCS11(nullptr);
    for (const auto& [name, operation] : ModuleOperations())
        EXPECT_TRUE(operation(*unbound)) << name;
    module->FailCall("C_Initialize", CKR_GENERAL_ERROR);
    auto uninitialized = Create();
    EXPECT_FALSE(uninitialized->IsInitialized());
    // Destroying an unbound object normally logs an error, so this has to happen before the log is
    // checked.
    unbound.reset();
    EXPECT_THAT(events.Events(), IsEmpty());
}

// A module whose C_Initialize ignores and blocks SIGTERM, SIGHUP and SIGINT leaves the
// program's own handlers and signal mask as they were.
TEST_F(FaultModuleTest, InitializeLeavesTheProgramsSignalHandlingAsItWas) {
    struct sigaction handler {};
    // A lambda without captures converts to a plain function pointer, whose address identifies the
    // handler again below.
    handler.sa_handler = [](int) {};
    sigemptyset(&handler.sa_mask);
    std::vector<struct sigaction> saved(3);
    const int signals[] = {SIGTERM, SIGHUP, SIGINT};
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(sigaction(signals[i], &handler, &saved[i]), 0);
    sigset_t maskBefore;
    // With a null new set the call changes nothing and just reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
    // Set before Create, because C_Initialize runs inside it, and removed right after so that
    // later tests meet the normal module.
    setenv("CERTREFRESH_FAULT_ACTION", "take-signals:C_Initialize", 1);

    const auto token = Create();

    unsetenv("CERTREFRESH_FAULT_ACTION");
    EXPECT_TRUE(token->IsInitialized());
    for (size_t i = 0; i < 3; ++i) {
        struct sigaction now {};
        ASSERT_EQ(sigaction(signals[i], nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, handler.sa_handler) << signals[i];
        // Puts back the handler found before the test, once the comparison is done.
        sigaction(signals[i], &saved[i], nullptr);
    }
    sigset_t maskAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    for (const int signal : signals) {
        // Compares signal by signal, because sigset_t has no equality operator.
        EXPECT_EQ(sigismember(&maskAfter, signal), sigismember(&maskBefore, signal)) << signal;
    }
    pthread_sigmask(SIG_SETMASK, &maskBefore, nullptr);
}
