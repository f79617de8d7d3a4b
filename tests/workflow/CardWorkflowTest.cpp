/*
 * Runs the card branch against a PKCS#11 module that records its calls and can be told to fail
 * chosen ones, then compares three traces: what the user was shown or asked, which module calls
 * were made, and which events were logged. A test sets up the module's slots and the scripted
 * answers in `ui` first, calls Run, and only then reads the traces. An answer that was not
 * scripted counts as a cancel. Tests that run twice must clear whatever they check again, since
 * calls, messages and events otherwise carry over. The last test needs no card and compares key
 * identifiers directly.
 */
#include "WorkflowFixture.h"
#include "app/CardModules.h"
#include "app/KeyIdentifier.h"
#include "certs/Fingerprint.h"
#include "fault/FaultModuleHandle.h"

using namespace TestSupport;

namespace {

// The card branch over the fault-injecting module: one token in slot 1 that needs a login
// with a PIN of 4 to 64 characters, no objects. Every lookup answers nothing, so a run that
// opened the card ends with "There are no certificates!".
class CardWorkflowTest : public WorkflowTest {
  protected:
    // The member `module` is already constructed when this body runs, so its path can be read
    // here. Tests of loading failures overwrite modulePath before Run.
    CardWorkflowTest() { modulePath = module.path(); }

    // Keeps call order and repeats, so a test can check the tail of the list as the release
    // sequence.
    std::vector<std::string> CallNames() const {
        std::vector<std::string> names;
        for (const fault::RecordedCall& call : module->GetCalls()) names.push_back(call.function);
        return names;
    }

    // Returns copies in call order. Callers that index the result first assert its size where a
    // missing call would otherwise read past the end.
    std::vector<fault::RecordedCall> CallsOf(const std::string& function) const {
        std::vector<fault::RecordedCall> calls;
        for (const fault::RecordedCall& call : module->GetCalls()) {
            if (call.function == function) calls.push_back(call);
        }
        return calls;
    }

    // Starts from the default slot, so label, flags and PIN limits stay those of the default token
    // and only the id and description differ. The description is a fixed-width PKCS#11 field
    // without a terminator, hence the padding.
    fault::FakeSlot Slot(CK_SLOT_ID id, const std::string& description) const {
        fault::FakeSlot slot = module->GetDefaultSlot();
        slot.id = id;
        fault::PadText(slot.info.slotDescription, description);
        return slot;
    }

    FaultModuleHandle module;
};

const Message kNoCertificates{"There are no certificates!", std::nullopt};

}  // namespace

// The events of an opened card, the PIN asked with the token's limits, and the holders
// released in order: logout, session close, module finalisation.
TEST_F(CardWorkflowTest, OpensTheCardWithThePinAndReleasesItInOrder) {
    ui.pins = {std::string("1234")};

    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);

    // One pair means the PIN was asked for once, with the token's minimum and maximum as limits.
    EXPECT_EQ(ui.pinLengths, (std::vector<std::pair<size_t, size_t>>{{4, 64}}));
    EXPECT_EQ(ui.messages, std::vector<Message>{kNoCertificates});
    // The repository is queried once even though the card holds no objects.
    EXPECT_EQ(queryBodies, std::vector<std::string>{"revocationStatus=VALID"});
    const std::vector<fault::RecordedCall> logins = CallsOf("C_Login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].pin, (fault::Bytes{'1', '2', '3', '4'}));
    EXPECT_EQ(logins[0].userType, static_cast<CK_USER_TYPE>(CKU_USER));
    const std::vector<std::string> names = CallNames();
    // Guards the iterator arithmetic below: `end() - 3` is undefined on a shorter list.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
    EXPECT_TRUE(HasEventsInOrder(
        "information", {"PKCS#11 module path: " + module.path(), "Slot with token count: 1",
                        "Token serial number: 0001", "Token requires login: yes",
                        "Token has protected authentication path: no", "Token content:"}));
}

TEST_F(CardWorkflowTest, ModulePathComesFromTheEnvironmentOrTheVendorName) {
    unsetenv("CERTREFRESH_PKCS11_MODULE");
    EXPECT_EQ(Pkcs11ModulePath(), "libgtop11dotnet.so");
    // A variable that is set but empty counts as unset and gives the default name, not an empty
    // path.
    setenv("CERTREFRESH_PKCS11_MODULE", "", 1);
    EXPECT_EQ(Pkcs11ModulePath(), "libgtop11dotnet.so");
    setenv("CERTREFRESH_PKCS11_MODULE", "/opt/card/module.so", 1);
    EXPECT_EQ(Pkcs11ModulePath(), "/opt/card/module.so");
    // The environment belongs to the whole process, so the path must not stay behind for later
    // tests.
    unsetenv("CERTREFRESH_PKCS11_MODULE");
}

// Each failure while opening the card stops the run with its own message.
TEST_F(CardWorkflowTest, FailuresWhileOpeningStopWithTheirMessage) {
    // C_Login appears twice because a wrong PIN has its own message, while another login failure
    // such as a locked PIN gets the general one.
    const struct {
        const char* function;
        CK_RV rv;
        Message message;
    } cases[] = {
        {"C_Initialize", CKR_GENERAL_ERROR, {"PKCS#11 initialize error", MessageIcon::Error}},
        {"C_GetSlotList",
         CKR_GENERAL_ERROR,
         {"No token is connected to the computer!", MessageIcon::Error}},
        {"C_GetTokenInfo", CKR_DEVICE_ERROR, {"PKCS#11 get token info error", MessageIcon::Error}},
        {"C_OpenSession", CKR_DEVICE_ERROR, {"PKCS#11 open session error", MessageIcon::Error}},
        {"C_Login", CKR_PIN_INCORRECT, {"Wrong PIN!", MessageIcon::Error}},
        {"C_Login", CKR_PIN_LOCKED, {"PKCS#11 log in error", MessageIcon::Error}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // Reset has to come before FailCall and in every round: a C_Initialize failure left from
        // the first case would end all later cases with the first message.
        module->Reset();
        module->FailCall(c.function, c.rv);
        ui = ScriptedInterface{};
        ui.pins = {std::string("1234")};
        // The query bodies are not part of `ui`, so replacing `ui` does not empty them.
        queryBodies.clear();

        EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);

        EXPECT_EQ(ui.messages, std::vector<Message>{c.message});
        EXPECT_TRUE(queryBodies.empty());
        // Holds for the C_Login cases too: a login that failed leaves nothing to log out of.
        EXPECT_TRUE(CallsOf("C_Logout").empty());
    }
}

// The message names every file tried and the loader's reason, in the box and in the log.
TEST_F(CardWorkflowTest, MissingModuleIsALibraryErrorNamingThePathAndTheReason) {
    modulePath = "/nonexistent/libgtop11dotnet.so";

    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);

    const std::string expected =
        "PKCS#11 library error: cannot load /nonexistent/libgtop11dotnet.so "
        "(/nonexistent/libgtop11dotnet.so: cannot open shared object file: No such file or "
        "directory)";
    EXPECT_EQ(ui.messages, (std::vector<Message>{{expected, MessageIcon::Error}}));
    // `at` throws when the event is missing, which fails the test instead of reading past the end.
    EXPECT_EQ(EventTexts("information").at(1),  // after the run's start
              "PKCS#11 module path: /nonexistent/libgtop11dotnet.so");
    const std::vector<std::string> errors = EventTexts("error");
    EXPECT_NE(std::find(errors.begin(), errors.end(), expected), errors.end());

    // With a fallback that does not load either, both are named.
    ui = ScriptedInterface{};
    fallbackModulePath = "/nonexistent/p11-kit-proxy.so";
    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);
    ASSERT_EQ(ui.messages.size(), 1u);
    // Dropping the closing parenthesis and adding it back with "); " makes this the first message
    // followed by "; " and the same sentence for the fallback.
    EXPECT_EQ(ui.messages[0].text,
              expected.substr(0, expected.size() - 1) +
                  "); cannot load /nonexistent/p11-kit-proxy.so (/nonexistent/p11-kit-proxy.so: "
                  "cannot open shared object file: No such file or directory)");
}

// A module that cannot be loaded gives way to the fallback, which opens the card.
TEST_F(CardWorkflowTest, FallbackModuleIsUsedWhenTheModuleCannotBeLoaded) {
    modulePath = "/nonexistent/libgtop11dotnet.so";
    fallbackModulePath = module.path();
    ui.pins = {std::string("1234")};

    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);

    EXPECT_EQ(ui.messages, std::vector<Message>{kNoCertificates});
    // The events need not be adjacent: the slot and token lines logged before "Token content:" are
    // left out here.
    EXPECT_TRUE(HasEventsInOrder("information",
                                 {"PKCS#11 module path: /nonexistent/libgtop11dotnet.so",
                                  "PKCS#11 module path: " + module.path(), "Token content:"}));
    // A failed first load is no error as long as the fallback loads.
    EXPECT_TRUE(EventTexts("error").empty());
}

// Only tokens that can be renewed are offered: initialised and writable. One left is taken
// without a question; none left is "No token is connected to the computer!".
TEST_F(CardWorkflowTest, OnlyInitialisedWritableTokensAreOffered) {
    fault::FakeSlot blank = Slot(5, "Blank reader");
    // The cast makes the complement as wide as the flags field, so only this one bit is cleared.
    blank.token.flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_INITIALIZED);
    fault::FakeSlot trust = Slot(6, "Trust anchors");
    trust.token.flags |= CKF_WRITE_PROTECTED;
    module->SetSlots({blank, trust, Slot(7, "Card reader")});
    ui.pins = {std::string("1234")};

    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);

    // Three slots are present but only slot 7 qualifies, so no list is shown.
    EXPECT_TRUE(ui.slotLists.empty());
    EXPECT_EQ(ui.messages, std::vector<Message>{kNoCertificates});
    ASSERT_EQ(CallsOf("C_OpenSession").size(), 1u);
    EXPECT_EQ(CallsOf("C_OpenSession")[0].slot, 7u);

    // Without this the C_OpenSession call of the first run would still be recorded and break the
    // last check.
    module->Reset();
    module->SetSlots({blank, trust});
    ui = ScriptedInterface{};
    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);
    EXPECT_EQ(
        ui.messages,
        (std::vector<Message>{{"No token is connected to the computer!", MessageIcon::Error}}));
    EXPECT_TRUE(CallsOf("C_OpenSession").empty());
}

TEST_F(CardWorkflowTest, CancelledPinStopsSilentlyAndLogsNothingIn) {
    // No PIN is scripted, which the run takes as a cancelled prompt.
    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);

    EXPECT_TRUE(ui.messages.empty());
    EXPECT_TRUE(CallsOf("C_Login").empty());
    // The session is opened before the PIN is asked for, so a cancel still has to close it.
    EXPECT_EQ(CallsOf("C_CloseSession").size(), 1u);
}

TEST_F(CardWorkflowTest, PinPadAndLoginFreeTokensAreNotAskedForAPin) {
    fault::FakeSlot pinPad = module->GetDefaultSlot();
    pinPad.token.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    module->SetSlots({pinPad});
    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);
    ASSERT_EQ(CallsOf("C_Login").size(), 1u);
    // With a PIN pad the login is still made, but without a PIN and with length 0, so that the
    // reader collects it.
    EXPECT_FALSE(CallsOf("C_Login")[0].hasPin);
    EXPECT_EQ(CallsOf("C_Login")[0].length, 0u);

    module->Reset();
    fault::FakeSlot open = module->GetDefaultSlot();
    open.token.flags &= ~static_cast<CK_FLAGS>(CKF_LOGIN_REQUIRED);
    module->SetSlots({open});
    // The PIN pad run logged a line about the protected authentication path, which the search
    // below must not find.
    events.Clear();
    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);
    EXPECT_TRUE(CallsOf("C_Login").empty());
    // `ui` was not replaced between the runs, so this covers the PIN pad and the login-free token
    // alike.
    EXPECT_TRUE(ui.pinLengths.empty());
    const std::vector<std::string> information = EventTexts("information");
    EXPECT_NE(std::find(information.begin(), information.end(), "Token requires login: no"),
              information.end());
    for (const std::string& text : information) {
        EXPECT_EQ(text.find("protected authentication path"), std::string::npos) << text;
    }
}

// Two readers with the same description are both listed; the chosen position selects its
// own slot (not the last slot of that description).
TEST_F(CardWorkflowTest, ChosenPositionSelectsItsSlotEvenWithEqualDescriptions) {
    module->SetSlots({Slot(5, "Reader"), Slot(7, "Reader"), Slot(9, "Other reader")});
    // Position 0 is slot 5. Looking the slot up again by its description could end at slot 7,
    // which is also called "Reader".
    ui.slots = {size_t{0}};
    ui.pins = {std::string("1234")};

    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);

    // Each entry is the token's label followed by the slot's description.
    EXPECT_EQ(ui.slotLists, (std::vector<std::vector<std::string>>{
                                {"FAULT — Reader", "FAULT — Reader", "FAULT — Other reader"}}));
    ASSERT_EQ(CallsOf("C_GetTokenInfo").size(), 3u);  // each listed token once
    EXPECT_EQ(CallsOf("C_GetTokenInfo")[0].slot, 5u);
    EXPECT_EQ(CallsOf("C_OpenSession")[0].slot, 5u);
    const std::vector<std::string> information = EventTexts("information");
    EXPECT_NE(std::find(information.begin(), information.end(), "Slot with token count: 3"),
              information.end());
}

TEST_F(CardWorkflowTest, UnreadableSlotIsLeftOutWithAWarning) {
    module->SetSlots({Slot(5, "First"), Slot(7, "Second"), Slot(9, "Third")});
    // Fails only the second C_GetSlotInfo call, the one for slot 7; the slots before and after it
    // are still read.
    module->FailCall("C_GetSlotInfo", CKR_DEVICE_ERROR, 1, 1);
    // The position counts in the shortened list: 1 is "Third", slot 9, whereas in the full list it
    // would be slot 7.
    ui.slots = {size_t{1}};
    ui.pins = {std::string("1234")};

    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);

    EXPECT_EQ(ui.slotLists,
              (std::vector<std::vector<std::string>>{{"FAULT — First", "FAULT — Third"}}));
    // The warning does not end the run, which goes on to its usual last message.
    EXPECT_EQ(ui.messages,
              (std::vector<Message>{{"PKCS#11 get slot info error", MessageIcon::Warning},
                                    kNoCertificates}));
    ASSERT_EQ(CallsOf("C_OpenSession").size(), 1u);
    EXPECT_EQ(CallsOf("C_OpenSession")[0].slot, 9u);
}

TEST_F(CardWorkflowTest, CancelledSlotChoiceStopsSilently) {
    // Two usable tokens are needed to bring up the question, as a single one is taken without
    // asking. No answer is scripted, so the choice is cancelled.
    module->SetSlots({Slot(5, "First"), Slot(7, "Second")});

    EXPECT_FALSE(Run(StoreKindId::Token).reachedRenewStep);

    EXPECT_TRUE(ui.messages.empty());
    EXPECT_TRUE(CallsOf("C_OpenSession").empty());
    // No session was opened, yet the loaded module is still finalised, as the last call.
    EXPECT_EQ(CallNames().back(), "C_Finalize");
}

// A bare key and a certificate for it must give the same identifier, for RSA and EC keys alike, or
// the two could not be matched by it.
TEST(PublicKeyIdentifier, EqualsTheIdentifierOfACertificateForTheKey) {
    for (const KeyType type : {KeyType::Rsa2048, KeyType::EcP256}) {
        EVP_PKEY* key = GetTestKey(type, 3);
        CertOptions options;
        options.key = key;
        X509Ptr certificate = MakeCertificate(options);
        EXPECT_EQ(GetPublicKeyIdentifier(key), GetKeyIdentifier(certificate.get()));
    }
    // A null key is accepted and gives an empty identifier.
    EXPECT_EQ(GetPublicKeyIdentifier(nullptr), "");
}
