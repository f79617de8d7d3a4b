// Slots, tokens, sessions and login over the fault-injecting module.
#include <gmock/gmock.h>

#include "FaultModuleFixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Builds a slot whose description holds the raw bytes as given, so that a test can place zero
// bytes or fill the field to its last byte. The manufacturer goes through PadText because no test
// varies it.
fault::FakeSlot SlotWith(CK_SLOT_ID id, const std::string& rawDescription, CK_FLAGS flags) {
    fault::FakeSlot slot = fault::FakeSlot{};
    slot.id = id;
    // Cryptoki texts are blank-filled and carry no terminating zero, so the blanks go in first and
    // the text over them.
    std::memset(slot.info.slotDescription, ' ', sizeof slot.info.slotDescription);
    // The smaller of the two sizes is copied, so a longer text is cut at the field's end and does
    // not run into the next field.
    std::memcpy(slot.info.slotDescription, rawDescription.data(),
                std::min(rawDescription.size(), sizeof slot.info.slotDescription));
    fault::PadText(slot.info.manufacturerID, "Maker");
    slot.info.flags = flags;
    return slot;
}

}  // namespace

// Slot 3 has no token, so asking for slots with a token gives 7 and 5, and asking for all gives 7,
// 3 and 5, unsorted. Each list takes two module calls, which makes four for the two lists.
TEST_F(FaultModuleTest, SlotListKeepsTheModulesOrderAndAsksTwice) {
    module->SetSlots({SlotWith(7, "a", CKF_TOKEN_PRESENT), SlotWith(3, "b", 0),
                      SlotWith(5, "c", CKF_TOKEN_PRESENT)});
    auto token = Create();
    module->ClearCalls();
    EXPECT_THAT(token->GetSlotList(true), ElementsAre(7u, 5u));
    EXPECT_THAT(token->GetSlotList(false), ElementsAre(7u, 3u, 5u));
    const auto calls = CallsOf("C_GetSlotList");
    ASSERT_EQ(calls.size(), 4u);
    // The first call of a pair passes no buffer and only learns the count; the second passes a
    // buffer with room for that count, here the two slots with a token.
    EXPECT_TRUE(calls[0].nullPointer);
    EXPECT_FALSE(calls[1].nullPointer);
    EXPECT_EQ(calls[1].length, 2u);
}

TEST_F(FaultModuleTest, NoCardOrAFailingSlotListGivesAnEmptyListWithoutAnEvent) {
    module->SetSlots({SlotWith(1, "empty reader", 0)});
    auto token = Create();
    EXPECT_THAT(token->GetSlotList(true), IsEmpty());
    // The third argument is the number of calls let through first, the fourth the number that then
    // fail.
    module->FailCall("C_GetSlotList", CKR_DEVICE_ERROR, 1, 1);  // the second call fails
    EXPECT_THAT(token->GetSlotList(false), IsEmpty());
    module->FailCall("C_GetSlotList", CKR_DEVICE_ERROR, 0, 1);  // the count query fails
    EXPECT_THAT(token->GetSlotList(false), IsEmpty());
    EXPECT_THAT(events.Errors(), IsEmpty());
}

namespace {

struct TrimCase {
    std::string raw;  // the 64 description bytes (blank-filled when shorter)
    std::string expected;
};

// Deriving from FaultModuleTest gives every case its own module state and event capture besides
// the parameter.
class SlotDescriptionTest : public FaultModuleTest,
                            public ::testing::WithParamInterface<TrimCase> {};

}  // namespace

// Trimming works from the last byte backwards, and a zero byte ends the text. With "ab ", a zero
// and 60 blanks, the blanks at the end go, the trimming stops at the zero, and "ab " remains with
// its own blank.
TEST_P(SlotDescriptionTest, IsTrimmedOfTrailingBlanksOnly) {
    module->SetSlots({SlotWith(1, GetParam().raw, CKF_TOKEN_PRESENT)});
    auto token = Create();
    token->SelectSlot(1);
    const auto info = token->GetSlotInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->description, GetParam().expected);
    EXPECT_EQ(info->manufacturerId, "Maker");
    EXPECT_TRUE(info->tokenPresent);
}

// The first case fills all 64 bytes, so reading must stop at the field's size and not look for a
// terminator. Blanks inside a text, as in "Reader  one", are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotDescriptionTest,
    ::testing::Values(TrimCase{std::string(64, 'x'), std::string(64, 'x')},
                      TrimCase{std::string(60, 'x') + "    ", std::string(60, 'x')},
                      TrimCase{"Reader  one", "Reader  one"}, TrimCase{std::string(64, ' '), ""},
                      // A zero byte cuts the text; the blanks before it stay because the
                      // trimming only starts at a blank in the last position.
                      TrimCase{std::string("ab  \0cd", 7) + std::string(56, 'z') + "z", "ab  "},
                      TrimCase{std::string("ab \0", 4) + std::string(60, ' '), "ab "},
                      TrimCase{std::string("\0", 1) + std::string(63, 'q'), ""}));

// SelectSlot takes an unknown slot without complaint; the error shows at the first question about
// it. There are three events because IsTokenPresent asks for the slot information as well and
// reports its failure under the same name.
TEST_F(FaultModuleTest, FailingSlotAndTokenInfoAreReported) {
    auto token = Create();
    token->SelectSlot(99);
    EXPECT_EQ(token->GetSlotInfo(), nullptr);
    EXPECT_FALSE(token->IsTokenPresent());
    EXPECT_EQ(token->GetTokenInfo(), nullptr);
    EXPECT_THAT(events.Errors(), ElementsAre("GETSLOTINFO ERROR! Error code: 00000003",
                                             "GETSLOTINFO ERROR! Error code: 00000003",
                                             "GETTOKENINFO ERROR! Error code: 00000003"));
}

TEST_F(FaultModuleTest, TokenInfoCarriesFlagsTextsAndSizes) {
    fault::FakeSlot slot = module->GetDefaultSlot();
    fault::PadText(slot.token.label, "My token");
    fault::PadText(slot.token.serialNumber, "0123456789ABCDEF");
    // An empty text becomes a field of blanks, which has to come back as an empty string.
    fault::PadText(slot.token.model, "");
    slot.token.flags = CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH |
                       CKF_USER_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_WRITE_PROTECTED;
    slot.token.ulMinPinLen = 6;
    slot.token.ulMaxPinLen = 12;
    // This special value means that the token does not tell its free memory. It is handed on
    // unchanged, so whoever shows the number must check for it.
    slot.token.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    slot.token.hardwareVersion = {4, 2};
    module->SetSlots({slot});
    auto token = Create();
    token->SelectSlot(1);
    EXPECT_TRUE(token->IsTokenPresent());
    const auto info = token->GetTokenInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->label, "My token");
    EXPECT_EQ(info->serialNumber, "0123456789ABCDEF");
    EXPECT_EQ(info->model, "");
    EXPECT_EQ(info->manufacturer, "Fault Injection");
    EXPECT_TRUE(info->loginRequired);
    EXPECT_TRUE(info->protectedAuthenticationPath);
    EXPECT_TRUE(info->userPinFinalTry);
    EXPECT_TRUE(info->soPinLocked);
    EXPECT_TRUE(info->writeProtected);
    // These two flags were not set above. Checking them as well catches a field that is tied to
    // the wrong bit.
    EXPECT_FALSE(info->randomNumberGenerator);
    EXPECT_FALSE(info->userPinLocked);
    EXPECT_EQ(info->flags, slot.token.flags);
    EXPECT_EQ(info->minPinLength, 6u);
    EXPECT_EQ(info->maxPinLength, 12u);
    EXPECT_EQ(info->freePrivateMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info->hardwareVersion.major, 4);
    EXPECT_EQ(info->hardwareVersion.minor, 2);
}

// Cryptoki requires CKF_SERIAL_SESSION on every open, so the layer sets it itself; the argument
// only decides whether CKF_RW_SESSION is added.
TEST_F(FaultModuleTest, OpenSessionAsksForASerialSessionOnTheSelectedSlot) {
    auto token = Create();
    token->SelectSlot(1);
    module->ClearCalls();
    ASSERT_TRUE(token->OpenSession(false));
    const auto open = CallsOf("C_OpenSession");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].slot, 1u);
    EXPECT_EQ(open[0].flags, CKF_SERIAL_SESSION);
    EXPECT_TRUE(open[0].nullPointer);  // no application pointer, no callback
    EXPECT_TRUE(token->HasSession());
    EXPECT_EQ(token->GetSessionHandle(), open[0].session);
    ASSERT_TRUE(token->CloseSession());
    ASSERT_TRUE(token->OpenSession(true));
    // Index 1 is the second open, since the calls were not cleared in between.
    EXPECT_EQ(CallsOf("C_OpenSession")[1].flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
}

// The layer refuses by itself, before any module call. Overwriting the handle would leave the
// first session open with nobody able to close it.
TEST_F(FaultModuleTest, OpeningASecondSessionFailsAndKeepsTheFirst) {
    auto token = CreateWithSession();
    const CK_SESSION_HANDLE first = token->GetSessionHandle();
    EXPECT_FALSE(token->OpenSession(true));
    EXPECT_THAT(events.Errors(), ElementsAre("OPENSESSION ERROR! ILLEGAL STATE!"));
    EXPECT_THAT(CallNames(), IsEmpty());
    EXPECT_EQ(token->GetSessionHandle(), first);
}

// 000000e0 is CKR_TOKEN_NOT_PRESENT, written as eight lower-case hex digits like every code in
// these events.
TEST_F(FaultModuleTest, AFailingOpenSessionIsReported) {
    module->FailCall("C_OpenSession", CKR_TOKEN_NOT_PRESENT);
    auto token = Create();
    EXPECT_FALSE(token->OpenSession(true));
    EXPECT_FALSE(token->HasSession());
    EXPECT_THAT(events.Errors(), ElementsAre("OPENSESSION ERROR! Error code: 000000e0"));
}

// The handle is dropped only after the module has confirmed the close, which is what makes a retry
// possible. A close without a session is a different failure: its event names the illegal state
// and has no Cryptoki code.
TEST_F(FaultModuleTest, AFailedCloseSessionKeepsTheHandleAndMayBeRetried) {
    auto token = CreateWithSession();
    module->FailCall("C_CloseSession", CKR_DEVICE_REMOVED, 0, 1);
    EXPECT_FALSE(token->CloseSession());
    EXPECT_TRUE(token->HasSession());
    EXPECT_TRUE(token->CloseSession());
    EXPECT_FALSE(token->HasSession());
    EXPECT_EQ(CallsOf("C_CloseSession").size(), 2u);
    EXPECT_FALSE(token->CloseSession());
    EXPECT_THAT(events.Errors(), ElementsAre("CLOSESESSION ERROR! Error code: 00000032",
                                             "CLOSESESSION ERROR! ILLEGAL STATE!"));
}

namespace {

// The state the module reports and the one the layer should hand out for it.
struct StateCase {
    CK_STATE fromModule;
    CK_STATE shown;
};

class SessionStateTest : public FaultModuleTest, public ::testing::WithParamInterface<StateCase> {};

}  // namespace

// The standard states run from 0 to 4, and 5 stands for anything beyond: 4 stays 4, while 7
// becomes 5. The read/write flag is not derived from the state, as the case with the read-only
// state 0 still expects it to be true.
TEST_P(SessionStateTest, StatesOutsideTheStandardFiveShowAsFive) {
    module->SetSessionState(GetParam().fromModule);
    auto token = CreateWithSession();
    const auto info = token->GetSessionInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->state, GetParam().shown);
    EXPECT_EQ(info->slot, 1u);
    EXPECT_TRUE(info->readWrite);
    EXPECT_TRUE(info->serial);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionStateTest,
                         ::testing::Values(StateCase{CKS_RO_PUBLIC_SESSION, 0},
                                           StateCase{CKS_RW_SO_FUNCTIONS, 4}, StateCase{5, 5},
                                           StateCase{7, 5}));

// Events is checked here and not just Errors, so a message of any other kind would fail the test
// too.
TEST_F(FaultModuleTest, AFailingSessionInfoGivesNullSilently) {
    auto token = CreateWithSession();
    module->FailCall("C_GetSessionInfo", CKR_SESSION_CLOSED);
    EXPECT_EQ(token->GetSessionInfo(), nullptr);
    EXPECT_THAT(events.Events(), IsEmpty());
}

TEST_F(FaultModuleTest, LoginPassesThePinBytesAndStoresTheResult) {
    auto token = CreateWithSession();
    // The value is preset to something other than CKR_OK, so the check below proves that Login
    // wrote it.
    CK_RV result = 0xdead;
    // The PIN has five bytes with a zero in the middle, and the explicit length keeps what follows
    // the zero. The literal is split because "\034" in one piece would be read as a single octal
    // escape.
    ASSERT_TRUE(token->Login(std::string_view("12\0"
                                              "34",
                                              5),
                             false, &result));
    EXPECT_EQ(result, CKR_OK);
    EXPECT_TRUE(token->IsLoggedIn());
    const auto login = CallsOf("C_Login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].userType, CKU_USER);
    EXPECT_EQ(login[0].pin, BytesOf(std::string("12\0"
                                                "34",
                                                5)));
    EXPECT_EQ(login[0].length, 5u);
    EXPECT_EQ(login[0].session, token->GetSessionHandle());
}

// The failure is armed before the session is opened and survives the ClearCalls in
// CreateWithSession. It covers one login only, so the second attempt reaches a working module.
TEST_F(FaultModuleTest, AWrongPinIsReportedAndItsCodeHandedBack) {
    module->FailCall("C_Login", CKR_PIN_INCORRECT, 0, 1);
    auto token = CreateWithSession();
    CK_RV result = 0;
    EXPECT_FALSE(token->Login("0000", false, &result));
    EXPECT_EQ(result, CKR_PIN_INCORRECT);
    EXPECT_FALSE(token->IsLoggedIn());
    // The result pointer may be null when the caller does not need the code.
    EXPECT_TRUE(token->Login("0000", true, nullptr));  // a retry, here as security officer
    EXPECT_EQ(CallsOf("C_Login").back().userType, CKU_SO);
    EXPECT_THAT(events.Errors(), ElementsAre("LOGIN ERROR! Error code: 000000a0"));
}

// False does not have to mean that the module refused. When the user is already logged in, the
// result is left untouched and no event is written, so a caller must check IsLoggedIn first or
// preset the value.
TEST_F(FaultModuleTest, ASecondLoginReturnsFalseWithoutCallingTheModule) {
    auto token = CreateWithSession();
    ASSERT_TRUE(token->Login("1234", false, nullptr));
    CK_RV result = 0x1234;
    EXPECT_FALSE(token->Login("1234", false, &result));
    EXPECT_EQ(result, 0x1234u);
    EXPECT_TRUE(token->IsLoggedIn());
    EXPECT_EQ(CallsOf("C_Login").size(), 1u);
    EXPECT_THAT(events.Events(), IsEmpty());
}

// Without a PIN the user types it on the reader, which Cryptoki expresses as a null pointer.
// Passing std::nullopt is therefore not the same as passing an empty PIN.
TEST_F(FaultModuleTest, AProtectedAuthenticationPathGetsANullPinOfLengthZero) {
    auto token = CreateWithSession();
    ASSERT_TRUE(token->Login(std::nullopt, false, nullptr));
    const auto login = CallsOf("C_Login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_TRUE(login[0].nullPointer);
    EXPECT_EQ(login[0].length, 0u);
}

// Unlike Login, LoginAs calls the module even when a login exists, because a context-specific
// login comes on top of the user's. A failure here does not take back the earlier login.
TEST_F(FaultModuleTest, LoginAsUsesTheGivenUserTypeEvenWhenLoggedIn) {
    auto token = CreateWithSession();
    ASSERT_TRUE(token->LoginAs("1234", CKU_USER));
    EXPECT_TRUE(token->LoginAs("5678", CKU_CONTEXT_SPECIFIC));
    module->FailCall("C_Login", CKR_USER_TYPE_INVALID);
    EXPECT_FALSE(token->LoginAs("1234", 77));
    const auto login = CallsOf("C_Login");
    ASSERT_EQ(login.size(), 3u);
    EXPECT_EQ(login[1].userType, CKU_CONTEXT_SPECIFIC);
    EXPECT_EQ(login[2].userType, 77u);
    EXPECT_TRUE(token->IsLoggedIn());
    EXPECT_THAT(events.Errors(), ElementsAre("LOGIN ERROR! Error code: 00000103"));
}

// A logout without a login returns false with neither a module call nor an event. After a failed
// logout the flag stays set, so that the caller can try again.
TEST_F(FaultModuleTest, LogoutOnlyWhenLoggedInAndKeepsTheFlagOnFailure) {
    auto token = CreateWithSession();
    EXPECT_FALSE(token->Logout());
    EXPECT_THAT(CallNames(), IsEmpty());
    ASSERT_TRUE(token->Login("1234", false, nullptr));
    module->FailCall("C_Logout", CKR_DEVICE_ERROR, 0, 1);
    EXPECT_FALSE(token->Logout());
    EXPECT_TRUE(token->IsLoggedIn());
    EXPECT_TRUE(token->Logout());
    EXPECT_FALSE(token->IsLoggedIn());
    EXPECT_THAT(events.Errors(), ElementsAre("LOGOUT ERROR! Error code: 00000030"));
}

// The flag is the layer's own record and does not follow the session, so IsLoggedIn alone does not
// say that a session exists. This is why callers log out before they close.
TEST_F(FaultModuleTest, ClosingTheSessionLeavesTheLoginFlag) {
    auto token = CreateWithSession();
    ASSERT_TRUE(token->Login("1234", false, nullptr));
    ASSERT_TRUE(token->CloseSession());
    EXPECT_TRUE(token->IsLoggedIn());
}

// In the record of C_SetPIN, pin and length describe the old PIN and count holds the length of the
// new one: 6 for "987654". Leaving both PINs out passes null, as for a login on the reader's
// keypad.
TEST_F(FaultModuleTest, InitPinAndSetPinPassTheirBytes) {
    auto token = CreateWithSession();
    EXPECT_TRUE(token->InitPIN("4321"));
    EXPECT_TRUE(token->SetPIN("4321", "987654"));
    EXPECT_TRUE(token->SetPIN(std::nullopt, std::nullopt));
    const auto init = CallsOf("C_InitPIN");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].pin, BytesOf("4321"));
    const auto set = CallsOf("C_SetPIN");
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].pin, BytesOf("4321"));
    EXPECT_EQ(set[0].count, 6u);  // new PIN length
    EXPECT_TRUE(set[1].nullPointer);
    EXPECT_EQ(set[1].length, 0u);

    // Each function reports under its own name, and the codes a2 and a1 show that neither failure
    // is mistaken for the other.
    module->FailCall("C_InitPIN", CKR_PIN_LEN_RANGE);
    module->FailCall("C_SetPIN", CKR_PIN_INVALID);
    EXPECT_FALSE(token->InitPIN("1"));
    EXPECT_FALSE(token->SetPIN("1", "2"));
    EXPECT_THAT(events.Errors(), ElementsAre("InitPIN ERROR! Error code: 000000a2",
                                             "SetPIN ERROR! Error code: 000000a1"));
}
