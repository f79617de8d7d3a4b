// ReadTokenContent and GetAttributeValue over the fault-injecting module.
#include <gmock/gmock.h>

#include "FaultModuleFixture.h"
#include "certs/Fingerprint.h"
#include "token/TestKeys.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The attribute bytes are stored as given, so a test can pass an empty id or value, or bytes that
// are no certificate, and see how the reader copes.
fault::FakeObject CertificateObjectWith(const fault::Bytes& id, const std::string& label,
                                        const fault::Bytes& value) {
    return {0,
            {UlongAttribute(CKA_CLASS, CKO_CERTIFICATE), Attribute(CKA_ID, id),
             Attribute(CKA_LABEL, BytesOf(label)), Attribute(CKA_VALUE, value)},
            std::nullopt};
}

// Holds exactly the six attributes that ReadTokenContent asks for first on a public key. The key's
// numbers are left out: callers append a modulus and exponent or EC data, and an RSA or EC object
// without them exercises the failing second read.
fault::FakeObject PublicKeyObjectWith(const fault::Bytes& id, CK_KEY_TYPE keyType, bool encrypt,
                                      bool verify, bool wrap) {
    return {0,
            {UlongAttribute(CKA_CLASS, CKO_PUBLIC_KEY), Attribute(CKA_ID, id),
             Attribute(CKA_LABEL, BytesOf("public")), UlongAttribute(CKA_KEY_TYPE, keyType),
             BoolAttribute(CKA_ENCRYPT, encrypt), BoolAttribute(CKA_VERIFY, verify),
             BoolAttribute(CKA_WRAP, wrap)},
            std::nullopt};
}

// All three usage flags are true, so the entry built from this object must not count as
// signature-only. The id 0x0a differs from the 01 AB shared by the certificate and private key in
// AddOneOfEach.
fault::FakeObject RsaPublicKeyObject(const EVP_PKEY* key) {
    fault::FakeObject object = PublicKeyObjectWith({0x0a}, CKK_RSA, true, true, true);
    object.attributes.push_back(Attribute(CKA_MODULUS, RsaModulus(key)));
    object.attributes.push_back(Attribute(CKA_PUBLIC_EXPONENT, RsaPublicExponent(key)));
    return object;
}

// Takes CKA_EXTRACTABLE as raw bytes instead of a bool, so that a test can store a value such as 2
// that is neither CK_TRUE nor CK_FALSE.
fault::FakeObject PrivateKeyObjectWith(const fault::Bytes& id, fault::Bytes extractable) {
    return {0,
            {UlongAttribute(CKA_CLASS, CKO_PRIVATE_KEY), Attribute(CKA_ID, id),
             Attribute(CKA_LABEL, BytesOf("private")), Attribute(CKA_EXTRACTABLE, extractable)},
            std::nullopt};
}

// The order of the attributes matters to callers:
// GetAttributeValueReturnsTheRawBytesOrNullSilently changes attributes[1] and relies on that being
// CKA_LABEL.
fault::FakeObject DataObjectWith(const fault::Bytes& label, const fault::Bytes& application,
                                 const fault::Bytes& value) {
    return {0,
            {UlongAttribute(CKA_CLASS, CKO_DATA), Attribute(CKA_LABEL, label),
             Attribute(CKA_APPLICATION, application), Attribute(CKA_VALUE, value)},
            std::nullopt};
}

// Keeps the order of the request, so comparing the result with a template checks the sequence of
// the attributes as well as their presence.
std::vector<CK_ATTRIBUTE_TYPE> TypesOf(const std::vector<fault::RecordedAttribute>& attributes) {
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (const auto& attribute : attributes) types.push_back(attribute.type);
    return types;
}

// Adds key material and a ready set of objects to the fault module fixture. The base class
// supplies the module, the event recorder and the call log that the tests inspect.
class TokenContentTest : public FaultModuleTest {
  protected:
    // Must stay declared before the three members below, because members are initialized in
    // declaration order and their initializers read from it.
    const TestKeys& keys = TestKeys::Get();
    X509Ptr certificate = LoadCertificate(keys.ec.certificate);
    EvpPkeyPtr rsaKey = LoadPublicKey(keys.rsa.publicKey);
    EvpPkeyPtr ecKey = LoadPublicKey(keys.ec.publicKey);

    // One object of every class: certificate, RSA public key, private key, data object.
    void AddOneOfEach() {
        // The certificate has to be added first: BuildsEveryKindOfEntry takes objects[0] to be
        // this object when it works out the expected size.
        module->AddObject(
            CertificateObjectWith({0x01, 0xAB}, "cert", CertificateDer(certificate.get())));
        module->AddObject(RsaPublicKeyObject(rsaKey.get()));
        module->AddObject(PrivateKeyObjectWith({0x01, 0xAB}, {CK_TRUE}));
        module->AddObject(DataObjectWith(BytesOf("data"), BytesOf("app"), BytesOf("value")));
    }
};

}  // namespace

// Even with nothing to find, all four searches must be started, each with CKA_CLASS as its only
// filter and in the order certificate, public key, private key, data. The pass numbers and skip
// counts of the later tests build on this order.
TEST_F(TokenContentTest, AnEmptyTokenGivesFourEmptyMapsWithoutEvents) {
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    ASSERT_NE(content, nullptr);
    EXPECT_TRUE(content->certificates.empty());
    EXPECT_TRUE(content->publicKeys.empty());
    EXPECT_TRUE(content->privateKeys.empty());
    EXPECT_TRUE(content->dataObjects.empty());
    EXPECT_THAT(events.Events(), IsEmpty());
    const auto init = CallsOf("C_FindObjectsInit");
    ASSERT_EQ(init.size(), 4u);
    const CK_OBJECT_CLASS classes[] = {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_DATA};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(init[i].attributes.size(), 1u);
        EXPECT_EQ(init[i].attributes[0].type, CKA_CLASS);
        EXPECT_EQ(init[i].attributes[0].value, UlongBytes(classes[i]));
    }
}

// Pins the exact order of module calls. The failure tests choose the call to break by its
// position, so a change in this sequence also shifts their skip counts.
TEST_F(TokenContentTest, ReadsOneHandlePerCallTwoAttributeCallsPerObjectThenTheSizes) {
    AddOneOfEach();
    auto token = CreateWithSession();
    token->ReadTokenContent();
    // One pass over a class with a single object. The first C_FindObjects yields the handle, the
    // two attribute calls ask for the lengths and then the bytes, and the second C_FindObjects
    // finds nothing more and ends the loop.
    const std::vector<std::string> pass = {"C_FindObjectsInit",   "C_FindObjects",
                                           "C_GetAttributeValue", "C_GetAttributeValue",
                                           "C_FindObjects",       "C_FindObjectsFinal"};
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> thisPass = pass;
        if (i == 1) {  // the RSA key's modulus and exponent
            // Index 4 is the second C_FindObjects, so the extra pair lands between the first
            // attribute read and the next search. The RSA numbers are therefore fetched while the
            // search is still open.
            thisPass.insert(thisPass.begin() + 4, {"C_GetAttributeValue", "C_GetAttributeValue"});
        }
        expected.insert(expected.end(), thisPass.begin(), thisPass.end());
    }
    // Sizes are asked for only after the last search has been finalized, one call for each of the
    // four objects.
    expected.insert(expected.end(), 4, "C_GetObjectSize");
    EXPECT_EQ(CallNames(), expected);
    for (const auto& find : CallsOf("C_FindObjects")) EXPECT_EQ(find.count, 1u);

    const auto reads = CallsOf("C_GetAttributeValue");
    // Four objects with two calls each make 8, and the RSA numbers add 2.
    ASSERT_EQ(reads.size(), 10u);
    const std::vector<std::vector<CK_ATTRIBUTE_TYPE>> templates = {
        {CKA_ID, CKA_LABEL, CKA_VALUE},
        {CKA_ID, CKA_LABEL, CKA_KEY_TYPE, CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP},
        {CKA_MODULUS, CKA_PUBLIC_EXPONENT},
        {CKA_ID, CKA_LABEL, CKA_EXTRACTABLE},
        {CKA_LABEL, CKA_APPLICATION, CKA_VALUE}};
    // Calls come in pairs: template i is queried at index 2i and read at 2i + 1. For the private
    // key, i is 3, which gives calls 6 and 7. The query must carry no buffers, since it only asks
    // for lengths.
    for (size_t i = 0; i < templates.size(); ++i) {
        const auto& query = reads[2 * i];
        const auto& read = reads[2 * i + 1];
        EXPECT_EQ(TypesOf(query.attributes), templates[i]) << i;
        EXPECT_EQ(TypesOf(read.attributes), templates[i]) << i;
        for (const auto& attribute : query.attributes) EXPECT_FALSE(attribute.hasValue);
    }
    // The public key's fixed buffers: a CK_ULONG for the key type, one byte per boolean.
    const auto& publicRead = reads[3].attributes;
    // Call 3 is the read half of template 1, where indexes 2 to 5 are the key type, encrypt,
    // verify and wrap.
    EXPECT_EQ(publicRead[2].length, sizeof(CK_ULONG));
    EXPECT_EQ(publicRead[3].length, 1u);
    EXPECT_EQ(publicRead[4].length, 1u);
    EXPECT_EQ(publicRead[5].length, 1u);
    // Call 7 is the read half of the private key's template, and index 2 there is CKA_EXTRACTABLE.
    EXPECT_EQ(reads[7].attributes[2].length, 1u);
    EXPECT_THAT(events.Events(), IsEmpty());
}

TEST_F(TokenContentTest, BuildsEveryKindOfEntry) {
    AddOneOfEach();
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    ASSERT_EQ(content->certificates.size(), 1u);
    const auto& [certificateHandle, certificateEntry] = *content->certificates.begin();
    // The id bytes 01 AB become lowercase hex with two digits per byte, so the leading zero is
    // kept.
    EXPECT_EQ(certificateEntry.id, "01ab");
    EXPECT_EQ(certificateEntry.GetId(), "01ab");
    EXPECT_EQ(certificateEntry.label, "cert");
    ASSERT_TRUE(certificateEntry.value.has_value());
    EXPECT_EQ(*certificateEntry.value, CertificateDer(certificate.get()));
    ASSERT_NE(certificateEntry.certificate, nullptr);
    EXPECT_EQ(X509_cmp(certificateEntry.certificate.get(), certificate.get()), 0);
    ASSERT_NE(certificateEntry.publicKey, nullptr);
    // The test compares with 1 because EVP_PKEY_eq returns 0 for different keys and negative
    // values when it cannot compare them. A plain truth test would accept those negative results.
    EXPECT_EQ(EVP_PKEY_eq(certificateEntry.publicKey.get(), ecKey.get()), 1);
    EXPECT_EQ(certificateEntry.GetFingerprint(), GetCertificateFingerprint(certificate.get()));
    // The scripted module answers C_GetObjectSize with the sum of the value lengths.
    CK_ULONG expectedSize = 0;
    const auto objects = module->GetObjects();
    for (const auto& attribute : objects[0].attributes) {
        expectedSize += attribute.value.size();
    }
    EXPECT_EQ(certificateEntry.objectSize, expectedSize);
    // Compares addresses, so the lookup has to return the entry inside the map and not a copy. The
    // pointer is thus usable only while the content object lives.
    EXPECT_EQ(content->GetCertificateObject(certificateHandle), &certificateEntry);
    // The certificate map holds a single entry, so any other handle must give null.
    EXPECT_EQ(content->GetCertificateObject(certificateHandle + 100), nullptr);

    ASSERT_EQ(content->publicKeys.size(), 1u);
    const auto& [publicHandle, publicEntry] = *content->publicKeys.begin();
    EXPECT_EQ(publicEntry.id, "0a");
    EXPECT_FALSE(publicEntry.signatureOnly);
    ASSERT_NE(publicEntry.publicKey, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(publicEntry.publicKey.get(), rsaKey.get()), 1);
    EXPECT_EQ(content->GetPublicKeyObject(publicHandle), &publicEntry);
    // This handle exists on the token but belongs to a certificate, so each lookup has to search
    // its own map only.
    EXPECT_EQ(content->GetPublicKeyObject(certificateHandle), nullptr);

    ASSERT_EQ(content->privateKeys.size(), 1u);
    EXPECT_TRUE(content->privateKeys.begin()->second.extractable);
    EXPECT_EQ(content->privateKeys.begin()->second.label, "private");

    ASSERT_EQ(content->dataObjects.size(), 1u);
    const DataObject& data = content->dataObjects.begin()->second;
    EXPECT_EQ(data.label, "data");
    EXPECT_EQ(data.application, "app");
    EXPECT_EQ(data.GetId(), "");
    ASSERT_TRUE(data.value.has_value());
    EXPECT_EQ(*data.value, BytesOf("value"));
}

TEST_F(TokenContentTest, ObjectSizesComeFromTheModuleOrStayAbsentSilently) {
    AddOneOfEach();
    // A module that cannot tell the size says so with CK_UNAVAILABLE_INFORMATION (SoftHSM2
    // does this for every object).
    fault::FakeObject unknownSize = PrivateKeyObjectWith({9}, {CK_FALSE});
    // Replaces the size the module would otherwise report for this object. The reader must turn
    // this marker into an absent size and not store it as a huge number.
    unknownSize.size = CK_UNAVAILABLE_INFORMATION;
    const CK_OBJECT_HANDLE unknownHandle = module->AddObject(unknownSize);
    auto token = CreateWithSession();
    // The last two arguments are the calls to let through and the calls to fail. Sizes are read in
    // pass order, so skipping one passes the certificate and fails the public key.
    module->FailCall("C_GetObjectSize", CKR_FUNCTION_FAILED, 1, 1);  // the public key's
    auto content = token->ReadTokenContent();
    EXPECT_TRUE(content->certificates.begin()->second.objectSize.has_value());
    EXPECT_FALSE(content->publicKeys.begin()->second.objectSize.has_value());
    // Here begin() must be the key from AddOneOfEach and not the one with the unknown size. That
    // holds as long as handles grow in the order of AddObject.
    EXPECT_TRUE(content->privateKeys.begin()->second.objectSize.has_value());
    EXPECT_TRUE(content->dataObjects.begin()->second.objectSize.has_value());
    EXPECT_FALSE(content->privateKeys.at(unknownHandle).objectSize.has_value());
    // Without a skip and a count, the failure hits every size request of the second read. The
    // objects must still be listed, only without sizes and without events.
    module->FailCall("C_GetObjectSize", CKR_FUNCTION_FAILED);
    content = token->ReadTokenContent();
    EXPECT_FALSE(content->certificates.begin()->second.objectSize.has_value());
    EXPECT_FALSE(content->publicKeys.begin()->second.objectSize.has_value());
    EXPECT_FALSE(content->privateKeys.begin()->second.objectSize.has_value());
    EXPECT_FALSE(content->dataObjects.begin()->second.objectSize.has_value());
    EXPECT_THAT(events.Events(), IsEmpty());
}

namespace {

enum class FailingStep { FindObjectsInit, FindObjects, GetAttributeValue, FindObjectsFinal };

// One combination of the step that fails and the class of objects being searched when it does.
struct PassFailure {
    FailingStep step;
    int pass;  // 0 certificates, 1 public keys, 2 private keys, 3 data objects
};

// Gives the prefix that error events carry for a pass. The index is not checked, so pass must be 0
// to 3.
std::string PassName(int pass) {
    static const char* const names[] = {"CERTIFICATE", "PUBLIC KEY", "PRIVATE KEY", "DATA"};
    return names[pass];
}

class PassFailureTest : public TokenContentTest,
                        public ::testing::WithParamInterface<std::tuple<FailingStep, int>> {};

// Uses the same numbering as PassName. Anything other than 0, 1 or 2 counts as the data objects.
size_t MapSize(const TokenContent& content, int pass) {
    switch (pass) {
        case 0:
            return content.certificates.size();
        case 1:
            return content.publicKeys.size();
        case 2:
            return content.privateKeys.size();
        default:
            return content.dataObjects.size();
    }
}

}  // namespace

// Breaks one call in one pass and checks that the other three passes still deliver their object.
// The skip count starts out as the pass number, which fits the calls made once per pass; the other
// two steps replace it.
TEST_P(PassFailureTest, AffectsOnlyItsOwnPass) {
    const auto [step, pass] = GetParam();
    AddOneOfEach();
    auto token = CreateWithSession();
    // The one object of each pass is read with GetAttributeValue calls 0-1, 2-5 (RSA key),
    // 6-7 and 8-9; each pass makes two C_FindObjects calls.
    static const int firstRead[] = {0, 2, 6, 8};
    std::string function;
    std::string text;
    int skip = pass;
    switch (step) {
        case FailingStep::FindObjectsInit:
            function = "C_FindObjectsInit";
            text = "FindObjectsInit";
            break;
        case FailingStep::FindObjects:
            function = "C_FindObjects";
            text = "FindObjects";
            // Two searches per pass mean that pass 2 skips 4 calls. The failure then hits the
            // first search of that pass, before any handle is known, so its map stays empty.
            skip = 2 * pass;
            break;
        case FailingStep::GetAttributeValue:
            function = "C_GetAttributeValue";
            text = "GetAttributeValue";
            // For the private keys this skips 6 calls, so the length query of that object fails
            // and the object is dropped.
            skip = firstRead[pass];
            break;
        case FailingStep::FindObjectsFinal:
            function = "C_FindObjectsFinal";
            text = "FindObjectsFinal";
            break;
    }
    // Fails a single call, so that the later passes run against a working module again.
    module->FailCall(function, CKR_DEVICE_ERROR, skip, 1);
    const auto content = token->ReadTokenContent();
    // The code is CKR_DEVICE_ERROR printed as eight hex digits. ElementsAre also demands that this
    // is the only error, so the failure must not be reported twice.
    EXPECT_THAT(events.Errors(),
                ElementsAre(PassName(pass) + " " + text + " ERROR! Error code: 00000030"));
    for (int other = 0; other < 4; ++other) {
        // When finalizing fails, the object has already been read and stored, so its map keeps one
        // entry. The three earlier steps leave the pass with none.
        const size_t expected = other == pass && step != FailingStep::FindObjectsFinal ? 0u : 1u;
        EXPECT_EQ(MapSize(*content, other), expected) << other;
    }
    // A pass whose FindObjectsInit failed is not finalized; every other one is.
    const size_t finals = CallsOf("C_FindObjectsFinal").size();
    EXPECT_EQ(finals, step == FailingStep::FindObjectsInit ? 3u : 4u);
}

// Four steps times four passes give 16 cases.
INSTANTIATE_TEST_SUITE_P(Cases, PassFailureTest,
                         ::testing::Combine(::testing::Values(FailingStep::FindObjectsInit,
                                                              FailingStep::FindObjects,
                                                              FailingStep::GetAttributeValue,
                                                              FailingStep::FindObjectsFinal),
                                            ::testing::Range(0, 4)));

// With one handle per search call, skipping two lets two certificates through and fails the third
// search. The pass stops there, but the two entries already stored must survive.
TEST_F(TokenContentTest, AFailingFindObjectsKeepsWhatWasReadSoFar) {
    for (int i = 0; i < 3; ++i) {
        module->AddObject(CertificateObjectWith({static_cast<unsigned char>(i)}, "c",
                                                CertificateDer(certificate.get())));
    }
    auto token = CreateWithSession();
    module->FailCall("C_FindObjects", CKR_DEVICE_ERROR, 2, 1);
    const auto content = token->ReadTokenContent();
    EXPECT_EQ(content->certificates.size(), 2u);
    EXPECT_THAT(events.Errors(),
                ElementsAre("CERTIFICATE FindObjects ERROR! Error code: 00000030"));
}

namespace {

// Describes an object, the attribute whose length is falsified, the length the module then claims,
// and the one error event this must cause.
struct LengthCase {
    fault::FakeObject object;
    CK_ATTRIBUTE_TYPE attribute;
    CK_ULONG reportedLength;
    std::string expectedEvent;
};

// The parameter is an index into the case list and not a case itself, because the list needs the
// certificate loaded by the fixture and can only be built inside the test.
class AttributeLengthTest : public TokenContentTest, public ::testing::WithParamInterface<int> {};

// 32 MiB, twice the length that ALengthOfExactlySixteenMebibytesIsStillRead requires to be
// accepted. The two tests together place the limit at 16 MiB or above and below 32 MiB.
constexpr CK_ULONG kHuge = 32ul * 1024 * 1024;

}  // namespace

// Two refusals are told apart by their code: an unavailable length gives CKR_FUNCTION_FAILED (6),
// and an excessive one gives CKR_HOST_MEMORY (2). Both must be decided from the length query
// alone, before a buffer is allocated.
TEST_P(AttributeLengthTest, AnUnavailableOrHugeLengthLeavesTheObjectOutWithoutAllocating) {
    const fault::Bytes der = CertificateDer(certificate.get());
    const std::vector<LengthCase> cases = {
        {CertificateObjectWith({1}, "c", der), CKA_VALUE, CK_UNAVAILABLE_INFORMATION,
         "CERTIFICATE GetAttributeValue ERROR! Error code: 00000006"},
        {CertificateObjectWith({1}, "c", der), CKA_LABEL, kHuge,
         "CERTIFICATE GetAttributeValue ERROR! Error code: 00000002"},
        {PublicKeyObjectWith({1}, CKK_DSA, true, true, true), CKA_ID, CK_UNAVAILABLE_INFORMATION,
         "PUBLIC KEY GetAttributeValue ERROR! Error code: 00000006"},
        {PrivateKeyObjectWith({1}, {CK_TRUE}), CKA_LABEL, kHuge,
         "PRIVATE KEY GetAttributeValue ERROR! Error code: 00000002"},
        {DataObjectWith(BytesOf("d"), BytesOf("a"), BytesOf("v")), CKA_APPLICATION,
         CK_UNAVAILABLE_INFORMATION, "DATA GetAttributeValue ERROR! Error code: 00000006"},
        {DataObjectWith(BytesOf("d"), BytesOf("a"), BytesOf("v")), CKA_VALUE, kHuge + 1,
         "DATA GetAttributeValue ERROR! Error code: 00000002"},
    };
    LengthCase testCase = cases[static_cast<size_t>(GetParam())];
    for (auto& attribute : testCase.object.attributes) {
        // Only the claimed length changes and the stored value stays small, so the test itself
        // needs no large buffer.
        if (attribute.type == testCase.attribute)
            attribute.reportedLength = testCase.reportedLength;
    }
    module->AddObject(testCase.object);
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    EXPECT_THAT(events.Errors(), ElementsAre(testCase.expectedEvent));
    EXPECT_EQ(content->certificates.size() + content->publicKeys.size() +
                  content->privateKeys.size() + content->dataObjects.size(),
              0u);
    // Only the length query reached the module.
    EXPECT_EQ(CallsOf("C_GetAttributeValue").size(), 1u);
}

// The range must match the number of entries in the case list. A larger one would index past its
// end, and a smaller one would leave cases out.
INSTANTIATE_TEST_SUITE_P(Cases, AttributeLengthTest, ::testing::Range(0, 6));

// Checks the accepting side of the length limit with a real value of 16 * 1024 * 1024 = 16777216
// bytes.
TEST_F(TokenContentTest, ALengthOfExactlySixteenMebibytesIsStillRead) {
    module->AddObject(
        DataObjectWith(BytesOf("d"), BytesOf("a"), fault::Bytes(16 * 1024 * 1024, 7)));
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    ASSERT_EQ(content->dataObjects.size(), 1u);
    EXPECT_EQ(content->dataObjects.begin()->second.value->size(), 16u * 1024 * 1024);
}

// Covers both ends of text handling: a label of 5000 bytes loses its last 905, while one of
// exactly 4095 stays whole. Empty values must appear as absent and not as empty byte vectors, and
// none of this is an error.
TEST_F(TokenContentTest, TextsStopAtTheirFirstZeroByteAndAreCutAt4095Bytes) {
    // The explicit length 3 is needed because a string built from the literal alone would end at
    // the zero byte, and the module would never hold the "B".
    module->AddObject(CertificateObjectWith({}, std::string("A\0B", 3), {}));
    module->AddObject(DataObjectWith(fault::Bytes(5000, 'x'), fault::Bytes(4095, 'y'), {}));
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    ASSERT_EQ(content->certificates.size(), 1u);
    const CertificateObject& entry = content->certificates.begin()->second;
    EXPECT_EQ(entry.label, "A");
    EXPECT_EQ(entry.id, "");  // an empty CKA_ID
    EXPECT_FALSE(entry.value.has_value());
    EXPECT_EQ(entry.certificate, nullptr);
    EXPECT_EQ(entry.GetFingerprint(), "");
    const DataObject& data = content->dataObjects.begin()->second;
    EXPECT_EQ(data.label, std::string(4095, 'x'));
    EXPECT_EQ(data.application, std::string(4095, 'y'));
    EXPECT_FALSE(data.value.has_value());
    EXPECT_THAT(events.Events(), IsEmpty());
}

// Failing to parse the value is not a reading error: the entry and its raw bytes stay available,
// both OpenSSL pointers are null, and no event is raised. Code that walks the certificates must
// therefore check for null.
TEST_F(TokenContentTest, AValueThatIsNotACertificateIsListedWithoutCertificate) {
    module->AddObject(CertificateObjectWith({1}, "junk", {0x30, 0x03, 0x02, 0x01, 0x01}));
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    ASSERT_EQ(content->certificates.size(), 1u);
    const CertificateObject& entry = content->certificates.begin()->second;
    EXPECT_TRUE(entry.value.has_value());
    EXPECT_EQ(entry.certificate, nullptr);
    EXPECT_EQ(entry.publicKey, nullptr);
    EXPECT_THAT(events.Events(), IsEmpty());
}

namespace {

// The flags are raw bytes, so that a case can store something other than 0 or 1.
struct UsageCase {
    fault::Bytes encrypt, verify, wrap;
    bool signatureOnly;
};

class SignatureOnlyTest : public TokenContentTest,
                          public ::testing::WithParamInterface<UsageCase> {};

}  // namespace

// Starts from a key with all usages off and overwrites the three flags with the bytes of the case.
// The key type is DSA, so no further attributes are read and the flags alone decide the result.
TEST_P(SignatureOnlyTest, NeedsVerifyExactlyOneAndNeitherEncryptNorWrap) {
    fault::FakeObject object = PublicKeyObjectWith({1}, CKK_DSA, false, false, false);
    for (auto& attribute : object.attributes) {
        if (attribute.type == CKA_ENCRYPT) attribute.value = GetParam().encrypt;
        if (attribute.type == CKA_VERIFY) attribute.value = GetParam().verify;
        if (attribute.type == CKA_WRAP) attribute.value = GetParam().wrap;
    }
    module->AddObject(object);
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    ASSERT_EQ(content->publicKeys.size(), 1u);
    EXPECT_EQ(content->publicKeys.begin()->second.signatureOnly, GetParam().signatureOnly);
    // DSA keys get no OpenSSL key and cause no event.
    EXPECT_EQ(content->publicKeys.begin()->second.publicKey, nullptr);
    EXPECT_THAT(events.Events(), IsEmpty());
}

// The first case is the only true one. The others change it one step at a time: no verify, encrypt
// added, wrap added, and a verify byte of 2, which must not pass as true.
INSTANTIATE_TEST_SUITE_P(Cases, SignatureOnlyTest,
                         ::testing::Values(UsageCase{{0}, {1}, {0}, true},
                                           UsageCase{{0}, {0}, {0}, false},
                                           UsageCase{{1}, {1}, {0}, false},
                                           UsageCase{{0}, {1}, {1}, false},
                                           UsageCase{{0}, {2}, {0}, false}));

// A byte of 2 is not CK_TRUE and must read as not extractable. The expected order true, false,
// false relies on the map being walked in the order in which the objects were added.
TEST_F(TokenContentTest, PrivateKeysAreExtractableOnlyForExactlyOne) {
    module->AddObject(PrivateKeyObjectWith({1}, {1}));
    module->AddObject(PrivateKeyObjectWith({2}, {0}));
    module->AddObject(PrivateKeyObjectWith({3}, {2}));
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    ASSERT_EQ(content->privateKeys.size(), 3u);
    std::vector<bool> extractable;
    for (const auto& [handle, entry] : content->privateKeys)
        extractable.push_back(entry.extractable);
    EXPECT_THAT(extractable, ElementsAre(true, false, false));
}

// Without CKA_WRAP the module answers CKR_ATTRIBUTE_TYPE_INVALID (0x12), and the whole object is
// given up. There is no partly filled entry, even though the other five attributes exist.
TEST_F(TokenContentTest, APublicKeyWhoseSixAttributeReadFailsIsLeftOut) {
    fault::FakeObject object = PublicKeyObjectWith({1}, CKK_RSA, true, true, true);
    std::erase_if(object.attributes, [](const auto& a) { return a.type == CKA_WRAP; });
    module->AddObject(object);
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    EXPECT_TRUE(content->publicKeys.empty());
    EXPECT_THAT(events.Errors(),
                ElementsAre("PUBLIC KEY GetAttributeValue ERROR! Error code: 00000012"));
}

// Here the six basic attributes are readable and only the follow-up read of the key's numbers
// fails. The entries therefore stay listed with a null key, and each of the two objects reports
// its own error.
TEST_F(TokenContentTest, AKeyWhoseNumbersCannotBeReadStaysWithoutOpenSslKey) {
    module->AddObject(PublicKeyObjectWith({1}, CKK_RSA, true, true, true));   // no modulus
    module->AddObject(PublicKeyObjectWith({2}, CKK_EC, false, true, false));  // no EC data
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    ASSERT_EQ(content->publicKeys.size(), 2u);
    for (const auto& [handle, entry] : content->publicKeys) EXPECT_EQ(entry.publicKey, nullptr);
    EXPECT_THAT(events.Errors(),
                ElementsAre("PUBLIC KEY GetAttributeValue ERROR! Error code: 00000012",
                            "PUBLIC KEY GetAttributeValue ERROR! Error code: 00000012"));
}

// Stores the same point once inside a DER OCTET STRING and once bare, and expects an equal key
// from both. The two objects share an id, yet both must appear because entries are kept by handle.
TEST_F(TokenContentTest, ECPointsAreReadWrappedOrBare) {
    const fault::Bytes parameters = EcParameters(ecKey.get());
    const fault::Bytes point = EcPoint(ecKey.get());
    for (const fault::Bytes& stored : {DerOctetString(point), point}) {
        fault::FakeObject object = PublicKeyObjectWith({1}, CKK_EC, false, true, false);
        object.attributes.push_back(Attribute(CKA_EC_PARAMS, parameters));
        object.attributes.push_back(Attribute(CKA_EC_POINT, stored));
        module->AddObject(object);
    }
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    ASSERT_EQ(content->publicKeys.size(), 2u);
    for (const auto& [handle, entry] : content->publicKeys) {
        ASSERT_NE(entry.publicKey, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(entry.publicKey.get(), ecKey.get()), 1);
        EXPECT_TRUE(entry.signatureOnly);
    }
    EXPECT_THAT(events.Events(), IsEmpty());
}

TEST_F(TokenContentTest, ABarePointThatAlsoParsesAsAnOctetStringStillGivesTheKey) {
    // An uncompressed P-256 point is 0x04 || X || Y. When X starts with 0x3f the 65 bytes
    // also read as a complete DER OCTET STRING of 63 bytes, which is no point at all.
    const fault::Bytes parameters = EcParameters(ecKey.get());
    EvpPkeyPtr key;
    fault::Bytes point;
    // X starts with 0x3f in about one key out of 256, so a match usually turns up within a few
    // hundred attempts. Missing it 5000 times in a row has a chance of roughly three in a billion.
    for (int attempt = 0; attempt < 5000 && key == nullptr; ++attempt) {
        EvpPkeyPtr candidate(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        fault::Bytes candidatePoint = EcPoint(candidate.get());
        // Index 0 holds the 0x04 prefix, so index 1 is the first byte of X. Read as DER, the two
        // become a tag and a length of 63, and 2 + 63 gives the full 65 bytes.
        if (candidatePoint[1] == 0x3f) {
            key = std::move(candidate);
            point = candidatePoint;
        }
    }
    ASSERT_NE(key, nullptr);
    fault::FakeObject object = PublicKeyObjectWith({1}, CKK_EC, false, true, false);
    // The parameters come from the fixture's EC key and the point from the generated one. They fit
    // together only while the fixture's key is on P-256 too.
    object.attributes.push_back(Attribute(CKA_EC_PARAMS, parameters));
    object.attributes.push_back(Attribute(CKA_EC_POINT, point));
    module->AddObject(object);
    auto token = CreateWithSession();
    const auto content = token->ReadTokenContent();
    ASSERT_EQ(content->publicKeys.size(), 1u);
    ASSERT_NE(content->publicKeys.begin()->second.publicKey, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(content->publicKeys.begin()->second.publicKey.get(), key.get()), 1);
}

// A direct read uses the same two calls as a full one, lengths first and bytes second, but reports
// every failure as null without an event. The caller is left to decide whether a missing attribute
// matters.
TEST_F(TokenContentTest, GetAttributeValueReturnsTheRawBytesOrNullSilently) {
    const CK_OBJECT_HANDLE handle =
        module->AddObject(DataObjectWith(BytesOf("label"), BytesOf("app"), BytesOf("value")));
    fault::FakeObject unavailable = DataObjectWith(BytesOf("x"), BytesOf("y"), BytesOf("z"));
    unavailable.attributes[1].reportedLength = CK_UNAVAILABLE_INFORMATION;
    const CK_OBJECT_HANDLE unavailableHandle = module->AddObject(unavailable);
    auto token = CreateWithSession();
    const auto value = token->GetAttributeValue(handle, CKA_VALUE);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, BytesOf("value"));
    const auto calls = CallsOf("C_GetAttributeValue");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].attributes[0].hasValue);
    EXPECT_TRUE(calls[1].attributes[0].hasValue);
    // The buffer length is the one the first call reported, 5 for "value".
    EXPECT_EQ(calls[1].attributes[0].length, 5u);
    EXPECT_EQ(token->GetAttributeValue(handle, CKA_MODULUS), nullptr);
    EXPECT_EQ(token->GetAttributeValue(unavailableHandle, CKA_LABEL), nullptr);
    // Lets the length query through and fails the read after it, so null must also be returned
    // once a buffer has been prepared.
    module->FailCall("C_GetAttributeValue", CKR_DEVICE_ERROR, 1, 1);
    EXPECT_EQ(token->GetAttributeValue(handle, CKA_VALUE), nullptr);
    EXPECT_THAT(events.Events(), IsEmpty());
}
