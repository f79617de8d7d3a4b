// Mechanisms, signing, decryption, key-pair generation and the RSA method over the
// fault-injecting module.
#include <gmock/gmock.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include "FaultModuleFixture.h"
#include "common/Format.h"
#include "pkcs11/RsaSignDecryptMethod.h"
#include "token/TestKeys.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Starts from the module's default slot so that only the mechanism list differs, then hands the
// module a slot list holding just that one. The tests below select it as slot 1.
void SetMechanisms(fault::Control& control, std::vector<fault::FakeMechanism> mechanisms) {
    fault::FakeSlot slot = control.GetDefaultSlot();
    slot.mechanisms = std::move(mechanisms);
    control.SetSlots({slot});
}

// The third member, the flags, stays 0: the expected texts in this file show only the two key
// sizes.
CK_MECHANISM_INFO Sizes(CK_ULONG minimum, CK_ULONG maximum) {
    return CK_MECHANISM_INFO{minimum, maximum, 0};
}

// An empty optional leaves the attribute out of the object altogether, which is a different case
// from storing it as false: reading a missing attribute fails, reading false succeeds.
fault::FakeObject PrivateKeyWithAlwaysAuthenticate(std::optional<bool> alwaysAuthenticate) {
    fault::FakeObject object{0, {UlongAttribute(CKA_CLASS, CKO_PRIVATE_KEY)}, std::nullopt};
    if (alwaysAuthenticate) {
        object.attributes.push_back(BoolAttribute(CKA_ALWAYS_AUTHENTICATE, *alwaysAuthenticate));
    }
    return object;
}

}  // namespace

// Covers the forms an entry can take: a known name or an eight-digit hex type, each with or
// without key sizes. The output keeps the order in which the slot lists its mechanisms.
TEST_F(FaultModuleTest, MechanismsAreNamedWithTheirKeySizes) {
    SetMechanisms(module.control(), {{CKM_RSA_PKCS, Sizes(1024, 4096)},
                                     {CKM_SHA256, std::nullopt},
                                     {CKM_EC_KEY_PAIR_GEN, Sizes(256, 521)},
                                     {CKM_VENDOR_DEFINED + 1, Sizes(512, 2048)},
                                     {CKM_VENDOR_DEFINED + 0xabc, std::nullopt},
                                     {CKM_ECDSA_SHA1, Sizes(0, 0)},
                                     {CKM_DES3_CBC, std::nullopt},
                                     {CKM_AES_CBC, Sizes(16, 32)}});
    auto token = Create();
    token->SelectSlot(1);
    // CKM_VENDOR_DEFINED is 0x80000000, so adding 1 gives "80000001" and adding 0xabc gives
    // "80000ABC", in upper case. A mechanism whose info is std::nullopt gets no parentheses, while
    // sizes of 0 and 0 are still printed as "(0 - 0)". The elliptic curve names keep their CKM_
    // prefix and the others here lose it.
    EXPECT_THAT(token->GetMechanismList(),
                ElementsAre("RSA_PKCS (1024 - 4096)", "SHA256", "CKM_EC_KEY_PAIR_GEN (256 - 521)",
                            "80000001 (512 - 2048)", "80000ABC", "CKM_ECDSA_SHA1 (0 - 0)",
                            "DES3_CBC", "AES_CBC (16 - 32)"));
    // Info is requested for all eight mechanisms, also for those that have none to give. The size
    // is asserted first because info[3] is indexed next.
    const auto info = CallsOf("C_GetMechanismInfo");
    ASSERT_EQ(info.size(), 8u);
    EXPECT_EQ(info[3].mechanism, CKM_VENDOR_DEFINED + 1);
    EXPECT_EQ(info[3].slot, 1u);
    // A mechanism without info must not surface as an error: the captured events are informational
    // only.
    EXPECT_THAT(events.Events(),
                ::testing::Each(::testing::Field(&CapturedEvent::type, "information")));
}

// Pins the type-to-name table row by row. Changing a name or dropping a row in the token code
// makes the comparison of the two lists fail.
TEST_F(FaultModuleTest, EveryMechanismOfTheTableHasItsName) {
    // The last row is the counterexample: CKM_SHA256_HMAC has no name in the table, so its value
    // 0x251 comes back as the padded hex text "00000251".
    const std::vector<std::pair<CK_MECHANISM_TYPE, std::string>> names = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, "RSA_PKCS_KEY_PAIR_GEN"},
        {CKM_RSA_PKCS, "RSA_PKCS"},
        {CKM_RSA_9796, "RSA_9796"},
        {CKM_RSA_X_509, "RSA_X_509"},
        {CKM_MD2_RSA_PKCS, "MD2_RSA_PKCS"},
        {CKM_MD5_RSA_PKCS, "MD5_RSA_PKCS"},
        {CKM_SHA1_RSA_PKCS, "SHA1_RSA_PKCS"},
        {CKM_SHA256_RSA_PKCS, "SHA256_RSA_PKCS"},
        {CKM_SHA384_RSA_PKCS, "SHA384_RSA_PKCS"},
        {CKM_SHA512_RSA_PKCS, "SHA512_RSA_PKCS"},
        {CKM_SHA224_RSA_PKCS, "SHA224_RSA_PKCS"},
        {CKM_DES_KEY_GEN, "DES_KEY_GEN"},
        {CKM_DES_ECB, "DES_ECB"},
        {CKM_DES_CBC, "DES_CBC"},
        {CKM_DES2_KEY_GEN, "DES2_KEY_GEN"},
        {CKM_DES3_KEY_GEN, "DES3_KEY_GEN"},
        {CKM_DES3_ECB, "DES3_ECB"},
        {CKM_DES3_CBC, "DES3_CBC"},
        {CKM_MD2, "MD2"},
        {CKM_MD5, "MD5"},
        {CKM_SHA_1, "SHA_1"},
        {CKM_SHA256, "SHA256"},
        {CKM_SHA224, "SHA224"},
        {CKM_SHA384, "SHA384"},
        {CKM_SHA512, "SHA512"},
        {CKM_EC_KEY_PAIR_GEN, "CKM_EC_KEY_PAIR_GEN"},
        {CKM_ECDSA, "CKM_ECDSA"},
        {CKM_ECDSA_SHA1, "CKM_ECDSA_SHA1"},
        {CKM_AES_KEY_GEN, "AES_KEY_GEN"},
        {CKM_AES_ECB, "AES_ECB"},
        {CKM_AES_CBC, "AES_CBC"},
        {CKM_SHA256_HMAC, "00000251"}};
    std::vector<fault::FakeMechanism> mechanisms;
    std::vector<std::string> expected;
    // No mechanism carries sizes, so the expected text is the bare name and the two vectors stay
    // parallel.
    for (const auto& [type, name] : names) {
        mechanisms.push_back({type, std::nullopt});
        expected.push_back(name);
    }
    SetMechanisms(module.control(), mechanisms);
    auto token = Create();
    token->SelectSlot(1);
    EXPECT_EQ(token->GetMechanismList(), expected);
}

// Listing normally takes two calls, one for the count and one for the types. With a count of 0 the
// second call is skipped, and the empty result is neither an error nor worth an event.
TEST_F(FaultModuleTest, ASlotWithoutMechanismsIsAskedOnce) {
    SetMechanisms(module.control(), {});
    auto token = Create();
    token->SelectSlot(1);
    // Creating the token and selecting the slot leave calls and events of their own. Both records
    // are cleared so that the checks below see GetMechanismList alone.
    module->ClearCalls();
    events.Clear();
    EXPECT_THAT(token->GetMechanismList(), IsEmpty());
    EXPECT_THAT(CallNames(), ElementsAre("C_GetMechanismList"));
    EXPECT_THAT(events.Events(), IsEmpty());
}

// Fails the two steps of the listing in turn. The last two arguments of FailCall choose the call:
// 0, 1 fails the next one, and 1, 1 lets one pass and fails the one after it. Here that means
// first the count query, then the fetch of the types.
TEST_F(FaultModuleTest, AFailingMechanismListIsReported) {
    auto token = Create();
    token->SelectSlot(1);
    module->FailCall("C_GetMechanismList", CKR_SLOT_ID_INVALID, 0, 1);
    EXPECT_THAT(token->GetMechanismList(), IsEmpty());
    module->FailCall("C_GetMechanismList", CKR_DEVICE_ERROR, 1, 1);
    EXPECT_THAT(token->GetMechanismList(), IsEmpty());
    // Both steps report with the same text, so only the code tells them apart: 3 is
    // CKR_SLOT_ID_INVALID and 0x30 is CKR_DEVICE_ERROR.
    EXPECT_THAT(events.Errors(), ElementsAre("GetMechanismList ERROR! Error code: 00000003",
                                             "GetMechanismList ERROR! Error code: 00000030"));
}

namespace {

// One combination of key attribute and caller's PIN, with the outcome expected from it.
struct SignCase {
    std::optional<bool> alwaysAuthenticate;  // none: the key lacks the attribute
    bool withPin;
    // The expected result, not an input: whether C_Login must appear between C_SignInit and
    // C_Sign.
    bool contextLogin;
};

class SignLoginTest : public FaultModuleTest, public ::testing::WithParamInterface<SignCase> {};

}  // namespace

// SignRsa reads CKA_ALWAYS_AUTHENTICATE from the key before it starts the operation. Only a true
// value together with a PIN leads to a login; either one alone does not.
TEST_P(SignLoginTest, LogsInForTheContextOnlyWhenTheKeyAsksAndAPinIsGiven) {
    const CK_OBJECT_HANDLE key =
        module->AddObject(PrivateKeyWithAlwaysAuthenticate(GetParam().alwaysAuthenticate));
    auto token = CreateWithSession();
    const unsigned char input[] = {1, 2, 3};
    unsigned char output[128];
    // Goes in as the room in output, 128 bytes, and comes back as the length of the signature, 64.
    CK_ULONG length = sizeof output;
    const PinBytes pin = GetParam().withPin ? PinBytes("4321") : std::nullopt;
    const bool signedOk = token->SignRsa(key, pin, input, sizeof input, output, &length);
    if (!GetParam().alwaysAuthenticate) {
        // Without the attribute the module refuses the read and nothing is signed.
        EXPECT_FALSE(signedOk);
        EXPECT_THAT(events.Errors(), ElementsAre("GetAttributeValue ERROR! Error code: 00000012"));
        EXPECT_THAT(CallNames(), ElementsAre("C_GetAttributeValue"));
        return;
    }
    ASSERT_TRUE(signedOk);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(output[0], 0x5a);
    // The order matters in PKCS #11: a context-specific login authorises an operation that is
    // already initialised, so it has to follow C_SignInit and precede the first C_Sign.
    std::vector<std::string> expected = {"C_GetAttributeValue", "C_SignInit"};
    if (GetParam().contextLogin) expected.push_back("C_Login");
    expected.insert(expected.end(), {"C_Sign", "C_Sign"});
    EXPECT_EQ(CallNames(), expected);
    const auto sign = CallsOf("C_Sign");
    EXPECT_TRUE(sign[0].nullPointer);  // the length query
    // The second call passes on the caller's full room of 128, not the 64 bytes the length query
    // returned.
    EXPECT_EQ(sign[1].length, sizeof output);
    // For C_Sign the recorded call keeps the input data in its pin field, the same field that
    // holds the PIN for C_Login.
    EXPECT_EQ(sign[1].pin, fault::Bytes(input, input + sizeof input));
    EXPECT_EQ(CallsOf("C_SignInit")[0].mechanism, CKM_RSA_PKCS);
    EXPECT_EQ(CallsOf("C_SignInit")[0].object, key);
    if (GetParam().contextLogin) {
        EXPECT_EQ(CallsOf("C_Login")[0].userType, CKU_CONTEXT_SPECIFIC);
        EXPECT_EQ(CallsOf("C_Login")[0].pin, BytesOf("4321"));
    }
    // The context login covers one operation, so the token must not count itself as logged in
    // afterwards, even in the case where C_Login succeeded.
    EXPECT_FALSE(token->IsLoggedIn());
}

// Only the third case logs in. The first has a PIN the key does not ask for; the fourth has a key
// that asks but no PIN, and signing still goes ahead without a login. The last one returns early
// in the test, so its contextLogin is not looked at.
INSTANTIATE_TEST_SUITE_P(Cases, SignLoginTest,
                         ::testing::Values(SignCase{false, true, false},
                                           SignCase{false, false, false},
                                           SignCase{true, true, true}, SignCase{true, false, false},
                                           SignCase{std::nullopt, true, false}));

// Same path as SignRsa but with CKM_ECDSA. The room is 72 bytes and the module returns 64, so the
// length must shrink to what was really written.
TEST_F(FaultModuleTest, EcdsaSignsTheHashWithItsMechanism) {
    const CK_OBJECT_HANDLE key = module->AddObject(PrivateKeyWithAlwaysAuthenticate(false));
    module->SetSignOutput(fault::Bytes(64, 0x33));
    auto token = CreateWithSession();
    const fault::Bytes hash(32, 0x11);
    fault::Bytes signature(72);
    CK_ULONG length = signature.size();
    ASSERT_TRUE(
        token->SignEcdsa(key, std::nullopt, hash.data(), hash.size(), signature.data(), &length));
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(CallsOf("C_SignInit")[0].mechanism, CKM_ECDSA);
}

// Each attempt gets one step further than the one before: C_SignInit, C_Login, the length query,
// then the signing call. The key asks for authentication and a PIN is given, otherwise C_Login
// would not be reached.
TEST_F(FaultModuleTest, SigningFailuresAreReportedWithTheSessionHandle) {
    const CK_OBJECT_HANDLE key = module->AddObject(PrivateKeyWithAlwaysAuthenticate(true));
    auto token = CreateWithSession();
    const std::string session = VtrCommon::FormatText("%08lx", token->GetSessionHandle());
    const unsigned char input[] = {1};
    unsigned char output[128];
    // The length is set afresh for each attempt because SignRsa uses it for both input and output.
    const auto sign = [&] {
        CK_ULONG length = sizeof output;
        return token->SignRsa(key, "1234", input, 1, output, &length);
    };
    module->FailCall("C_SignInit", CKR_KEY_FUNCTION_NOT_PERMITTED, 0, 1);
    EXPECT_FALSE(sign());
    module->FailCall("C_Login", CKR_PIN_INCORRECT, 0, 1);
    EXPECT_FALSE(sign());
    module->FailCall("C_Sign", CKR_DATA_LEN_RANGE, 0, 1);
    EXPECT_FALSE(sign());
    // Lets the length query through and fails the call that would produce the signature; the line
    // pair above failed the query itself.
    module->FailCall("C_Sign", CKR_DEVICE_ERROR, 1, 1);
    EXPECT_FALSE(sign());
    // Room for less than the module needs: the module refuses instead of writing past it.
    CK_ULONG small = 10;
    EXPECT_FALSE(token->SignRsa(key, "1234", input, 1, output, &small));
    // One message per attempt, in order. Messages of the sign calls carry the session handle as
    // eight hex digits; the login message does not. The final code 0x150 is CKR_BUFFER_TOO_SMALL,
    // caused by the room of 10 bytes.
    EXPECT_THAT(events.Errors(),
                ElementsAre("SignInit ERROR! Error code: 00000068; session handle: " + session,
                            "Login ERROR! Error code: 000000a0",
                            "Sign ERROR! Error code: 00000021; session handle: " + session,
                            "Sign ERROR! Error code: 00000030; session handle: " + session,
                            "Sign ERROR! Error code: 00000150; session handle: " + session));
}

// Decryption has the same two-call shape as signing but reads no key attribute first, which is why
// a bare handle of 77 works without adding an object to the module.
TEST_F(FaultModuleTest, DecryptQueriesTheLengthThenDecryptsIntoTheCallersRoom) {
    module->SetDecryptOutput(BytesOf("secret"));
    auto token = CreateWithSession();
    const fault::Bytes input(256, 0x42);
    unsigned char output[256];
    CK_ULONG length = sizeof output;
    ASSERT_TRUE(token->Decrypt(77, input.data(), input.size(), output, &length));
    // The room of 256 has been replaced by the plaintext length: "secret" has 6 characters. The
    // next line relies on this to build the string.
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output), length), "secret");
    EXPECT_THAT(CallNames(), ElementsAre("C_DecryptInit", "C_Decrypt", "C_Decrypt"));
    EXPECT_EQ(CallsOf("C_DecryptInit")[0].mechanism, CKM_RSA_PKCS);
    EXPECT_EQ(CallsOf("C_DecryptInit")[0].object, 77u);
    EXPECT_TRUE(CallsOf("C_Decrypt")[0].nullPointer);
    EXPECT_EQ(CallsOf("C_Decrypt")[1].length, sizeof output);

    const std::string session = VtrCommon::FormatText("%08lx", token->GetSessionHandle());
    module->FailCall("C_DecryptInit", CKR_KEY_HANDLE_INVALID, 0, 1);
    EXPECT_FALSE(token->Decrypt(77, input.data(), input.size(), output, &length));
    // Fails the length query, so the real decryption is not attempted.
    module->FailCall("C_Decrypt", CKR_ENCRYPTED_DATA_INVALID, 0, 1);
    EXPECT_FALSE(token->Decrypt(77, input.data(), input.size(), output, &length));
    // The plaintext needs 6 bytes, so a room of 3 ends in the code 0x150, CKR_BUFFER_TOO_SMALL.
    CK_ULONG small = 3;
    EXPECT_FALSE(token->Decrypt(77, input.data(), input.size(), output, &small));
    EXPECT_THAT(events.Errors(),
                ElementsAre("DecryptInit ERROR! Error code: 00000060; session handle: " + session,
                            "Decrypt ERROR! Error code: 00000040; session handle: " + session,
                            "Decrypt ERROR! Error code: 00000150; session handle: " + session));
}

namespace {

// Maps the usage number to the flags expected in the templates. Each flag stands for a pair:
// encrypt also sets decrypt on the private key, verify also sets sign, and wrap also sets unwrap.
struct UsageCase {
    int usage;
    bool encrypt, verify, wrap;
};

class KeyPairUsageTest : public FaultModuleTest, public ::testing::WithParamInterface<UsageCase> {};

}  // namespace

// Compares both templates attribute by attribute, including their order, so reordering them in the
// token code fails this test even though the set is unchanged.
TEST_P(KeyPairUsageTest, RsaTemplatesCarryTheUsage) {
    auto token = CreateWithSession();
    // The exponent 65537 as big-endian bytes. It must reach the template unchanged.
    const unsigned char exponent[] = {0x01, 0x00, 0x01};
    ASSERT_TRUE(token->GenerateRsaKeyPair("pub", "0a", "priv", "0b", GetParam().usage, 2048,
                                          exponent, sizeof exponent));
    // Uses at() so that a missing call throws and fails the test instead of reading past the end.
    const auto call = CallsOf("C_GenerateKeyPair").at(0);
    EXPECT_EQ(call.mechanism, CKM_RSA_PKCS_KEY_PAIR_GEN);
    // A PKCS #11 boolean attribute is a single byte, 1 or 0.
    const auto flag = [](bool value) { return fault::Bytes{static_cast<unsigned char>(value)}; };
    const UsageCase& u = GetParam();
    // The ids are given as hex text and stored as bytes: "0a" becomes the one byte 0x0a. The
    // labels are stored as their plain characters.
    const std::vector<std::pair<CK_ATTRIBUTE_TYPE, fault::Bytes>> publicTemplate = {
        {CKA_TOKEN, {1}},
        {CKA_PRIVATE, {0}},
        {CKA_MODULUS_BITS, UlongBytes(2048)},
        {CKA_PUBLIC_EXPONENT, {1, 0, 1}},
        {CKA_LABEL, BytesOf("pub")},
        {CKA_ID, {0x0a}},
        {CKA_ENCRYPT, flag(u.encrypt)},
        {CKA_VERIFY, flag(u.verify)},
        {CKA_WRAP, flag(u.wrap)}};
    // Unlike the public key, the private one is marked private and sensitive. Its last three flags
    // mirror encrypt, verify and wrap.
    const std::vector<std::pair<CK_ATTRIBUTE_TYPE, fault::Bytes>> privateTemplate = {
        {CKA_TOKEN, {1}},           {CKA_PRIVATE, {1}},
        {CKA_SENSITIVE, {1}},       {CKA_LABEL, BytesOf("priv")},
        {CKA_ID, {0x0b}},           {CKA_DECRYPT, flag(u.encrypt)},
        {CKA_SIGN, flag(u.verify)}, {CKA_UNWRAP, flag(u.wrap)}};
    // Equal sizes are asserted before the loop, since it indexes the recorded attributes by the
    // expected count. The index streamed into each check names the attribute that differs.
    ASSERT_EQ(call.attributes.size(), publicTemplate.size());
    for (size_t i = 0; i < publicTemplate.size(); ++i) {
        EXPECT_EQ(call.attributes[i].type, publicTemplate[i].first) << i;
        EXPECT_EQ(call.attributes[i].value, publicTemplate[i].second) << i;
    }
    ASSERT_EQ(call.privateAttributes.size(), privateTemplate.size());
    for (size_t i = 0; i < privateTemplate.size(); ++i) {
        EXPECT_EQ(call.privateAttributes[i].type, privateTemplate[i].first) << i;
        EXPECT_EQ(call.privateAttributes[i].value, privateTemplate[i].second) << i;
    }
}

// The curve parameters are passed through byte for byte as CKA_EC_PARAMS; the usage flags follow
// the same rule as for RSA.
TEST_P(KeyPairUsageTest, EcTemplatesCarryTheParametersAndTheUsage) {
    auto token = CreateWithSession();
    const unsigned char parameters[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    ASSERT_TRUE(token->GenerateEcKeyPair("pub", "01", "priv", "02", GetParam().usage, parameters,
                                         sizeof parameters));
    const auto call = CallsOf("C_GenerateKeyPair").at(0);
    EXPECT_EQ(call.mechanism, CKM_EC_KEY_PAIR_GEN);
    // One fewer than the nine public RSA attributes: the curve parameters take the place of both
    // the modulus size and the exponent. The exact count also keeps the indexes 2 and 5 to 7 below
    // in range.
    ASSERT_EQ(call.attributes.size(), 8u);
    ASSERT_EQ(call.privateAttributes.size(), 8u);
    const std::vector<CK_ATTRIBUTE_TYPE> publicTypes = {CKA_TOKEN,  CKA_PRIVATE, CKA_EC_PARAMS,
                                                        CKA_LABEL,  CKA_ID,      CKA_ENCRYPT,
                                                        CKA_VERIFY, CKA_WRAP};
    for (size_t i = 0; i < publicTypes.size(); ++i)
        EXPECT_EQ(call.attributes[i].type, publicTypes[i]);
    EXPECT_EQ(call.attributes[2].value, fault::Bytes(parameters, parameters + sizeof parameters));
    EXPECT_EQ(call.attributes[5].value[0], GetParam().encrypt);
    EXPECT_EQ(call.attributes[6].value[0], GetParam().verify);
    EXPECT_EQ(call.attributes[7].value[0], GetParam().wrap);
    // The flags sit at 5 to 7 here too, because both templates have five attributes ahead of them.
    EXPECT_EQ(call.privateAttributes[5].value[0], GetParam().encrypt);
    EXPECT_EQ(call.privateAttributes[6].value[0], GetParam().verify);
    EXPECT_EQ(call.privateAttributes[7].value[0], GetParam().wrap);
}

// Usage 1 means encryption only and 2 means signatures only. The other values tried, 3, 0 and -5,
// all turn on the three flags, so zero and negative numbers are not rejected.
INSTANTIATE_TEST_SUITE_P(Cases, KeyPairUsageTest,
                         ::testing::Values(UsageCase{1, true, false, false},
                                           UsageCase{2, false, true, false},
                                           UsageCase{3, true, true, true},
                                           UsageCase{0, true, true, true},
                                           UsageCase{-5, true, true, true}));

// An empty id and an id that is not hex are refused before the module is called. They also leave
// no error event: the only message at the end comes from the module's own failure.
TEST_F(FaultModuleTest, KeyPairGenerationFailures) {
    auto token = CreateWithSession();
    const unsigned char exponent[] = {3};
    EXPECT_FALSE(token->GenerateRsaKeyPair("p", "", "q", "01", 1, 1024, exponent, 1));
    EXPECT_FALSE(token->GenerateRsaKeyPair("p", "01", "q", "xy", 1, 1024, exponent, 1));
    EXPECT_THAT(CallNames(), IsEmpty());
    module->FailCall("C_GenerateKeyPair", CKR_MECHANISM_INVALID);
    EXPECT_FALSE(token->GenerateRsaKeyPair("p", "01", "q", "01", 1, 1024, exponent, 1));
    EXPECT_THAT(events.Errors(),
                ElementsAre("GenerateKeyPair ERROR! Error code: 00000070; session handle: " +
                            VtrCommon::FormatText("%08lx", token->GetSessionHandle())));
}

namespace {

// Supplies the public key from which each test builds its token key.
class RsaMethodTest : public FaultModuleTest {
  protected:
    EvpPkeyPtr publicKey = LoadPublicKey(TestKeys::Get().rsa.publicKey);
};

// The deprecated RSA interface is what reaches the method's entries directly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const RSA* RsaOf(const EVP_PKEY* key) {
    return EVP_PKEY_get0_RSA(key);
}
#pragma GCC diagnostic pop

}  // namespace

// RSA_sign receives only the digest, but CKM_RSA_PKCS signs the data exactly as given. The method
// therefore has to put the DigestInfo header in front before calling the token.
TEST_F(RsaMethodTest, SignSendsTheDigestInfoOfSha256) {
    const CK_OBJECT_HANDLE key = module->AddObject(PrivateKeyWithAlwaysAuthenticate(false));
    auto token = CreateWithSession();
    module->SetSignOutput(fault::Bytes(256, 0x77));
    // Handed over by address and declared before tokenKey, so it is still alive when the key is
    // destroyed.
    TokenKeyReference reference{token.get(), key, std::nullopt};
    EvpPkeyPtr tokenKey = CreateTokenRsaKey(publicKey.get(), &reference);
    ASSERT_NE(tokenKey, nullptr);
    const fault::Bytes digest(32, 0xd1);
    fault::Bytes signature(256);
    unsigned int length = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_EQ(RSA_sign(NID_sha256, digest.data(), 32, signature.data(), &length,
                       const_cast<RSA*>(RsaOf(tokenKey.get()))),
              1);
#pragma GCC diagnostic pop
    EXPECT_EQ(length, 256u);
    const auto sign = CallsOf("C_Sign");
    ASSERT_EQ(sign.size(), 2u);
    ASSERT_EQ(sign[1].pin.size(), 51u);  // 19 prefix bytes + 32 digest bytes
    const fault::Bytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // The comparison reads 19 bytes of the sent data, which the size assertion above guarantees
    // are there.
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), sign[1].pin.begin()));
    EXPECT_EQ(sign[1].length, 256u);  // room: the modulus size
}

// Refusals must happen inside the method. No request here may reach the module, which the empty
// call list near the end confirms.
TEST_F(RsaMethodTest, RefusesOtherDigestsAndKeysWithoutReference) {
    const CK_OBJECT_HANDLE key = module->AddObject(PrivateKeyWithAlwaysAuthenticate(false));
    auto token = CreateWithSession();
    TokenKeyReference reference{token.get(), key, std::nullopt};
    EvpPkeyPtr tokenKey = CreateTokenRsaKey(publicKey.get(), &reference);
    // Two ways to lack a token: a reference with no token in it and no reference at all. Both must
    // fail when the key is used, not crash.
    TokenKeyReference empty{};
    EvpPkeyPtr orphanKey = CreateTokenRsaKey(publicKey.get(), &empty);
    EvpPkeyPtr missingKey = CreateTokenRsaKey(publicKey.get(), nullptr);
    const fault::Bytes digest(16, 0xd1);
    const fault::Bytes sha1(20, 1);
    fault::Bytes out(256);
    unsigned int length = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RSA* rsa = const_cast<RSA*>(RsaOf(tokenKey.get()));
    // RSA_sign reports success as 1, so any other value counts as the refusal of MD5.
    EXPECT_NE(RSA_sign(NID_md5, digest.data(), 16, out.data(), &length, rsa), 1);
    for (RSA* other :
         {const_cast<RSA*>(RsaOf(orphanKey.get())), const_cast<RSA*>(RsaOf(missingKey.get()))}) {
        EXPECT_NE(RSA_sign(NID_sha1, sha1.data(), 20, out.data(), &length, other), 1);
        EXPECT_EQ(RSA_private_decrypt(256, out.data(), out.data(), other, RSA_PKCS1_PADDING), -1);
    }
    // Public operations, private encryption and verification are refused.
    EXPECT_EQ(RSA_public_encrypt(16, digest.data(), out.data(), rsa, RSA_PKCS1_PADDING), -1);
    EXPECT_EQ(RSA_public_decrypt(256, out.data(), out.data(), rsa, RSA_PKCS1_PADDING), -1);
    EXPECT_EQ(RSA_private_encrypt(16, digest.data(), out.data(), rsa, RSA_PKCS1_PADDING), -1);
    // RSA_verify signals failure with 0, unlike the encrypt and decrypt functions above, which
    // return -1.
    EXPECT_EQ(RSA_verify(NID_sha1, sha1.data(), 20, out.data(), 256, rsa), 0);
#pragma GCC diagnostic pop
    // Not even the key's attributes were read, although the first reference names a real token and
    // key.
    EXPECT_THAT(CallNames(), IsEmpty());
    // Repeated calls give the same method pointer rather than a new table each time.
    EXPECT_EQ(GetRsaSignDecryptMethod(), GetRsaSignDecryptMethod());
    EvpPkeyPtr ecKey = LoadPublicKey(TestKeys::Get().ec.publicKey);
    // A key that is not RSA yields null, even with a usable reference.
    EXPECT_EQ(CreateTokenRsaKey(ecKey.get(), &reference), nullptr);
}

// RSA_private_decrypt is carried out by the token with the handle from the reference, 42, and the
// plaintext length becomes the return value.
TEST_F(RsaMethodTest, PrivateDecryptRunsOnTheToken) {
    module->SetDecryptOutput(BytesOf("session key"));
    auto token = CreateWithSession();
    TokenKeyReference reference{token.get(), 42, std::nullopt};
    EvpPkeyPtr tokenKey = CreateTokenRsaKey(publicKey.get(), &reference);
    const fault::Bytes input(256, 9);
    fault::Bytes out(256);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const int length = RSA_private_decrypt(
        256, input.data(), out.data(), const_cast<RSA*>(RsaOf(tokenKey.get())), RSA_PKCS1_PADDING);
#pragma GCC diagnostic pop
    ASSERT_EQ(length, 11);
    EXPECT_EQ(std::string(out.begin(), out.begin() + length), "session key");
    EXPECT_EQ(CallsOf("C_DecryptInit")[0].object, 42u);
    // The OpenSSL function has no parameter for the size of the output, so the room given to the
    // token is the modulus size of 256 bytes. Callers must provide at least that much.
    EXPECT_EQ(CallsOf("C_Decrypt")[1].length, 256u);
}
