// Creating and destroying objects: the templates the module receives.
#include <gmock/gmock.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "FaultModuleFixture.h"
#include "token/TestKeys.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Creates certificates, keys and data objects through a PKCS11 object and compares the attribute
// templates that reach the module with ones built independently from the same keys through
// OpenSSL. The helpers at the top turn certificate fields and key numbers into raw bytes, and
// ExpectTemplate compares them with a recorded C_CreateObject call, order included. Other tests
// make the module refuse a call and check whether a second, shorter template follows, what result
// the caller gets and what is logged. A session is opened through CreateWithSession before objects
// are created.
fault::Bytes True() {
    return {CK_TRUE};
}
fault::Bytes False() {
    return {CK_FALSE};
}

// Because der starts as null, OpenSSL allocates the buffer and leaves der at its start, so der +
// length is the end. The buffer belongs to the caller and is released with OPENSSL_free.
fault::Bytes SubjectDer(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(certificate), &der);
    fault::Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

fault::Bytes IssuerDer(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(X509_get_issuer_name(certificate), &der);
    fault::Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// Gives the complete DER INTEGER, with tag and length in front of the number: a serial number of 5
// becomes 02 01 05. That is the form expected in CKA_SERIAL_NUMBER, not the bare number.
fault::Bytes SerialDer(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), &der);
    fault::Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// Reads one number of a key as big-endian bytes without leading zeros, so 65537 becomes 01 00 01.
// OpenSSL allocates the BIGNUM because the pointer starts as null, and it is freed here. The key
// must have the named parameter: a missing one is reported by the EXPECT, which does not stop the
// function.
fault::Bytes Bignum(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &number), 1) << name;
    fault::Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return bytes;
}

using ExpectedTemplate = std::vector<std::pair<CK_ATTRIBUTE_TYPE, fault::Bytes>>;

// The order of the attributes counts, not just their presence. A differing count ends the
// comparison before the loop could read past the shorter list, but ASSERT leaves this helper alone
// and the calling test goes on.
void ExpectTemplate(const std::vector<fault::RecordedAttribute>& received,
                    const ExpectedTemplate& expected) {
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(received[i].type, expected[i].first) << "attribute " << i;
        EXPECT_EQ(received[i].value, expected[i].second) << "attribute " << i;
        // The length the module was given is recorded apart from the bytes, so it is checked on
        // its own.
        EXPECT_EQ(received[i].length, expected[i].second.size()) << "attribute " << i;
    }
}

// Members are initialized in the order they are declared, so keys has to stay first: the
// certificate and the private keys are loaded from it.
class CreateObjectTest : public FaultModuleTest {
  protected:
    const TestKeys& keys = TestKeys::Get();
    X509Ptr certificate = LoadCertificate(keys.rsa.certificate);
    EvpPkeyPtr rsaPrivate = LoadPrivateKey(keys.rsa.privateKey);
    EvpPkeyPtr ecPrivate = LoadPrivateKey(keys.ec.privateKey);

    // Fails the test unless exactly one object was sent. With no call at all it returns an empty
    // record, so the caller's comparison fails in the ordinary way and nothing is read past the
    // end of the list.
    fault::RecordedCall OnlyCreateCall() {
        const auto calls = CallsOf("C_CreateObject");
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? fault::RecordedCall{} : calls[0];
    }
};

}  // namespace

// NSS finds a token's certificates by issuer and serial number: a certificate object
// without them is invisible to browsers and mail programs.
TEST_F(CreateObjectTest, ACertificateWithCategoryZeroSendsItsIssuerAndSerialNumberToo) {
    auto token = CreateWithSession();
    // The id is hexadecimal text in either case: "01AbfF" reaches the module as the three bytes 01
    // ab ff.
    ASSERT_TRUE(token->CreateCertificate("01AbfF", "My label", 0, certificate.get()));
    const auto call = OnlyCreateCall();
    EXPECT_EQ(call.session, token->GetSessionHandle());
    // Category 0 is not sent at all, which leaves nine attributes. Issuer and serial number come
    // last.
    ExpectTemplate(call.attributes, {{CKA_TOKEN, True()},
                                     {CKA_CLASS, UlongBytes(CKO_CERTIFICATE)},
                                     {CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509)},
                                     {CKA_LABEL, BytesOf("My label")},
                                     {CKA_ID, {0x01, 0xab, 0xff}},
                                     {CKA_SUBJECT, SubjectDer(certificate.get())},
                                     {CKA_VALUE, CertificateDer(certificate.get())},
                                     {CKA_ISSUER, IssuerDer(certificate.get())},
                                     {CKA_SERIAL_NUMBER, SerialDer(certificate.get())}});
    EXPECT_THAT(events.Events(), IsEmpty());
}

TEST_F(CreateObjectTest, ACertificateWithACategorySendsItFourth) {
    auto token = CreateWithSession();
    // The empty label is still sent, as an attribute of length zero, so with the category there
    // are ten attributes.
    ASSERT_TRUE(token->CreateCertificate("02", "", 2, certificate.get()));
    const auto call = OnlyCreateCall();
    ExpectTemplate(call.attributes, {{CKA_TOKEN, True()},
                                     {CKA_CLASS, UlongBytes(CKO_CERTIFICATE)},
                                     {CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509)},
                                     {CKA_CERTIFICATE_CATEGORY, UlongBytes(2)},
                                     {CKA_LABEL, {}},
                                     {CKA_ID, {0x02}},
                                     {CKA_SUBJECT, SubjectDer(certificate.get())},
                                     {CKA_VALUE, CertificateDer(certificate.get())},
                                     {CKA_ISSUER, IssuerDer(certificate.get())},
                                     {CKA_SERIAL_NUMBER, SerialDer(certificate.get())}});
}

// A module that does not take issuer and serial number still gets the certificate, written
// with the seven attributes, and the event log says which token and why. Any other refusal
// is not retried.
TEST_F(CreateObjectTest, AModuleThatRefusesIssuerAndSerialNumberGetsTheSevenAttributes) {
    // Each row gives the module's answer, whether a second attempt must follow, and the name of
    // the answer the warning has to contain.
    const struct {
        CK_RV rv;
        bool retried;
        const char* reason;
    } cases[] = {{CKR_ATTRIBUTE_TYPE_INVALID, true, "CKR_ATTRIBUTE_TYPE_INVALID"},
                 {CKR_TEMPLATE_INCONSISTENT, true, "CKR_TEMPLATE_INCONSISTENT"},
                 {CKR_DEVICE_MEMORY, false, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rv);
        auto token = CreateWithSession();
        const std::string tokenLabel = token->GetTokenInfo()->label;
        // The warning is searched for the label in quotation marks. With an empty label that would
        // be a bare pair of quotes and prove little.
        ASSERT_FALSE(tokenLabel.empty());
        module->ClearCalls();
        // The refusal holds for one call, so a second attempt would succeed. That makes the result
        // telling: CreateCertificate returns false for CKR_DEVICE_MEMORY because no second attempt
        // was made.
        module->FailCall("C_CreateObject", c.rv, 0, 1);
        EXPECT_EQ(token->CreateCertificate("0a", "Signer", 0, certificate.get()), c.retried);
        const auto calls = CallsOf("C_CreateObject");
        ASSERT_EQ(calls.size(), c.retried ? 2u : 1u);
        EXPECT_EQ(calls[0].attributes.size(), 9u);
        if (c.retried) {
            // The second template is the first one without its last two attributes, in unchanged
            // order.
            ExpectTemplate(calls[1].attributes, {{CKA_TOKEN, True()},
                                                 {CKA_CLASS, UlongBytes(CKO_CERTIFICATE)},
                                                 {CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509)},
                                                 {CKA_LABEL, BytesOf("Signer")},
                                                 {CKA_ID, {0x0a}},
                                                 {CKA_SUBJECT, SubjectDer(certificate.get())},
                                                 {CKA_VALUE, CertificateDer(certificate.get())}});
            const auto written = events.Events();
            ASSERT_EQ(written.size(), 1u);
            EXPECT_EQ(written[0].type, "warning");
            EXPECT_NE(written[0].text.find("\"" + tokenLabel + "\""), std::string::npos)
                << written[0].text;
            EXPECT_NE(written[0].text.find(c.reason), std::string::npos) << written[0].text;
        } else {
            // CKR_DEVICE_MEMORY is hexadecimal 31. After a successful retry there is a warning and
            // no error.
            EXPECT_THAT(events.Errors(), ElementsAre("CreateObject ERROR! Error code: 00000031"));
        }
        module->ClearFailures();
    }
}

// WriteCertificate tells the handle the module gave the new object (the one after the retry
// without issuer and serial number, where there was one), or the module's last answer.
TEST_F(CreateObjectTest, WriteCertificateTellsTheNewHandleOrTheModulesAnswer) {
    // times says how many calls in a row are refused. With CKR_TEMPLATE_INCONSISTENT, one refusal
    // is cured by the retry and the caller is told CKR_OK, while two use up both attempts and the
    // code itself is told. The last two codes are not retried, so a single refusal is final.
    const struct {
        CK_RV rv;
        int times;
        CK_RV told;
    } cases[] = {{CKR_OK, 0, CKR_OK},
                 {CKR_TEMPLATE_INCONSISTENT, 1, CKR_OK},
                 {CKR_TEMPLATE_INCONSISTENT, 2, CKR_TEMPLATE_INCONSISTENT},
                 {CKR_ATTRIBUTE_VALUE_INVALID, 1, CKR_ATTRIBUTE_VALUE_INVALID},
                 {CKR_DEVICE_ERROR, 1, CKR_DEVICE_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rv);
        auto token = CreateWithSession();
        module->ClearCalls();
        if (c.times > 0) module->FailCall("C_CreateObject", c.rv, 0, c.times);
        const CreatedObject created = token->WriteCertificate("0a", "Signer", 0, certificate.get());
        EXPECT_EQ(created.rv, c.told);
        const auto calls = CallsOf("C_CreateObject");
        ASSERT_FALSE(calls.empty());
        if (c.told == CKR_OK) {
            EXPECT_NE(created.handle, static_cast<CK_OBJECT_HANDLE>(CK_INVALID_HANDLE));
            // The last recorded call is the one that created the object. After a retry the handle
            // has to be taken from there and not from the refused first call.
            EXPECT_EQ(created.handle, calls.back().object);
        } else {
            // On failure the handle is the invalid one, so a caller cannot take it for an object.
            EXPECT_EQ(created.handle, static_cast<CK_OBJECT_HANDLE>(CK_INVALID_HANDLE));
        }
        // Removes what is left of the programmed failure before the next row creates its own
        // token.
        module->ClearFailures();
    }
    // An id that is not hexadecimal is told as CKR_ARGUMENTS_BAD in the result, as if the module
    // had answered so.
    auto token = CreateWithSession();
    EXPECT_EQ(token->WriteCertificate("zz", "l", 0, certificate.get()).rv,
              static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
}

// A certificate written back gets the same template as a new one: an old object that lacked
// issuer and serial number comes back with them; one the module refuses them for comes back
// as it was.
TEST_F(CreateObjectTest, ACertificateWrittenBackGetsIssuerAndSerialNumber) {
    // Seven attributes as an older object might hold them: CKA_PRIVATE is present, but subject,
    // issuer and serial number are not.
    const std::vector<RawAttribute> backup = {{CKA_TOKEN, {CK_TRUE}},
                                              {CKA_CLASS, UlongBytes(CKO_CERTIFICATE)},
                                              {CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509)},
                                              {CKA_PRIVATE, {CK_FALSE}},
                                              {CKA_LABEL, BytesOf("Old")},
                                              {CKA_ID, {0x07}},
                                              {CKA_VALUE, CertificateDer(certificate.get())}};
    auto token = CreateWithSession();
    ASSERT_TRUE(token->CreateObjectWithAttributes(backup));
    // Set between the two writes, so call 0 is the first write, call 1 the refused attempt of the
    // second write and call 2 its retry.
    module->FailCall("C_CreateObject", CKR_ATTRIBUTE_TYPE_INVALID, 0, 1);
    ASSERT_TRUE(token->CreateObjectWithAttributes(backup));
    const auto calls = CallsOf("C_CreateObject");
    ASSERT_EQ(calls.size(), 3u);
    // The backup's attributes keep their order and the two new ones are appended. The backup has
    // the certificate just in CKA_VALUE, so issuer and serial number must be taken from there. The
    // missing subject is not filled in.
    ExpectTemplate(calls[0].attributes, {{CKA_TOKEN, True()},
                                         {CKA_CLASS, UlongBytes(CKO_CERTIFICATE)},
                                         {CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509)},
                                         {CKA_PRIVATE, False()},
                                         {CKA_LABEL, BytesOf("Old")},
                                         {CKA_ID, {0x07}},
                                         {CKA_VALUE, CertificateDer(certificate.get())},
                                         {CKA_ISSUER, IssuerDer(certificate.get())},
                                         {CKA_SERIAL_NUMBER, SerialDer(certificate.get())}});
    EXPECT_EQ(calls[1].attributes.size(), 9u);
    // The retry sends the backup exactly as it was, CKA_PRIVATE included, and not the fixed seven
    // attributes of a new certificate.
    ASSERT_EQ(calls[2].attributes.size(), backup.size());
    for (size_t i = 0; i < backup.size(); ++i) {
        EXPECT_EQ(calls[2].attributes[i].type, backup[i].type);
        EXPECT_EQ(calls[2].attributes[i].value, backup[i].value);
    }
    // One warning for both writes: it belongs to the retry, and the first write logged nothing.
    ASSERT_EQ(events.Events().size(), 1u);
    EXPECT_EQ(events.Events()[0].type, "warning");
}

TEST_F(CreateObjectTest, AnUnusableIdOrNoCertificateFailsWithoutCallingTheModule) {
    auto token = CreateWithSession();
    // No digits at all, an odd number of digits, letters outside hexadecimal, and a blank between
    // two bytes.
    for (const char* id : {"", "0", "zz", "01 02"}) {
        EXPECT_FALSE(token->CreateCertificate(id, "l", 0, certificate.get())) << id;
        EXPECT_FALSE(token->CreatePublicKey(id, "l", rsaPrivate.get())) << id;
        EXPECT_FALSE(token->CreatePrivateKey(id, "l", rsaPrivate.get())) << id;
    }
    EXPECT_FALSE(token->CreateCertificate("01", "l", 0, nullptr));
    EXPECT_THAT(CallNames(), IsEmpty());
    // These refusals are silent, unlike that of an unsupported key, which logs CKR_ARGUMENTS_BAD.
    // Callers learn of them from the result alone.
    EXPECT_THAT(events.Events(), IsEmpty());
}

TEST_F(CreateObjectTest, AFailingCreateObjectIsReported) {
    auto token = CreateWithSession();
    // Without a count the refusal lasts, so the certificate's retry is refused as well. It still
    // adds a single error, which makes four errors for four operations.
    module->FailCall("C_CreateObject", CKR_TEMPLATE_INCONSISTENT);
    EXPECT_FALSE(token->CreateCertificate("01", "l", 0, certificate.get()));
    EXPECT_FALSE(token->CreatePublicKey("01", "l", rsaPrivate.get()));
    EXPECT_FALSE(token->CreatePrivateKey("01", "l", ecPrivate.get()));
    EXPECT_FALSE(token->CreateData(false, "l", "a", nullptr, 0));
    EXPECT_THAT(events.Errors(), ElementsAre("CreateObject ERROR! Error code: 000000d1",
                                             "CreateObject ERROR! Error code: 000000d1",
                                             "CreateObject ERROR! Error code: 000000d1",
                                             "CreateObject ERROR! Error code: 000000d1"));
}

TEST_F(CreateObjectTest, AnRsaPublicKeySendsElevenAttributes) {
    auto token = CreateWithSession();
    ASSERT_TRUE(token->CreatePublicKey("0a0b", "pub", rsaPrivate.get()));
    // The public attributes are taken from a private key, which holds the modulus and public
    // exponent too. The exponent 65537 is sent as three bytes without a leading zero.
    ExpectTemplate(OnlyCreateCall().attributes, {{CKA_TOKEN, True()},
                                                 {CKA_PRIVATE, False()},
                                                 {CKA_CLASS, UlongBytes(CKO_PUBLIC_KEY)},
                                                 {CKA_KEY_TYPE, UlongBytes(CKK_RSA)},
                                                 {CKA_LABEL, BytesOf("pub")},
                                                 {CKA_ID, {0x0a, 0x0b}},
                                                 {CKA_ENCRYPT, True()},
                                                 {CKA_VERIFY, True()},
                                                 {CKA_WRAP, True()},
                                                 {CKA_MODULUS, RsaModulus(rsaPrivate.get())},
                                                 {CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01}}});
}

TEST_F(CreateObjectTest, AnEcPublicKeySendsParametersAndAWrappedPoint) {
    auto token = CreateWithSession();
    ASSERT_TRUE(token->CreatePublicKey("0c", "ec pub", ecPrivate.get()));
    // CKA_EC_POINT carries the point inside a DER OCTET STRING: an uncompressed point on this
    // curve has 65 bytes, so 04 41 goes in front of it. The parameters are sent as they are, since
    // they are DER already.
    ExpectTemplate(OnlyCreateCall().attributes,
                   {{CKA_TOKEN, True()},
                    {CKA_PRIVATE, False()},
                    {CKA_CLASS, UlongBytes(CKO_PUBLIC_KEY)},
                    {CKA_KEY_TYPE, UlongBytes(CKK_EC)},
                    {CKA_LABEL, BytesOf("ec pub")},
                    {CKA_ID, {0x0c}},
                    {CKA_ENCRYPT, True()},
                    {CKA_VERIFY, True()},
                    {CKA_WRAP, True()},
                    {CKA_EC_PARAMS, EcParameters(ecPrivate.get())},
                    {CKA_EC_POINT, DerOctetString(EcPoint(ecPrivate.get()))}});
    // prime256v1 by name: OBJECT IDENTIFIER 1.2.840.10045.3.1.7
    EXPECT_EQ(EcParameters(ecPrivate.get()),
              (fault::Bytes{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}));
}

TEST_F(CreateObjectTest, AnRsaPrivateKeySendsSeventeenAttributes) {
    auto token = CreateWithSession();
    ASSERT_TRUE(token->CreatePrivateKey("01", "priv", rsaPrivate.get()));
    const EVP_PKEY* k = rsaPrivate.get();
    // The last five numbers serve the Chinese remainder calculation and belong together: exponent
    // 1 goes with prime 1, exponent 2 with prime 2, and the coefficient is the inverse of prime 2
    // modulo prime 1. Exchanging the primes alone would make the key inconsistent.
    ExpectTemplate(OnlyCreateCall().attributes,
                   {{CKA_TOKEN, True()},
                    {CKA_PRIVATE, True()},
                    {CKA_CLASS, UlongBytes(CKO_PRIVATE_KEY)},
                    {CKA_KEY_TYPE, UlongBytes(CKK_RSA)},
                    {CKA_LABEL, BytesOf("priv")},
                    {CKA_ID, {0x01}},
                    {CKA_DECRYPT, True()},
                    {CKA_SIGN, True()},
                    {CKA_UNWRAP, True()},
                    {CKA_MODULUS, Bignum(k, OSSL_PKEY_PARAM_RSA_N)},
                    {CKA_PUBLIC_EXPONENT, Bignum(k, OSSL_PKEY_PARAM_RSA_E)},
                    {CKA_PRIVATE_EXPONENT, Bignum(k, OSSL_PKEY_PARAM_RSA_D)},
                    {CKA_PRIME_1, Bignum(k, OSSL_PKEY_PARAM_RSA_FACTOR1)},
                    {CKA_PRIME_2, Bignum(k, OSSL_PKEY_PARAM_RSA_FACTOR2)},
                    {CKA_EXPONENT_1, Bignum(k, OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                    {CKA_EXPONENT_2, Bignum(k, OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                    {CKA_COEFFICIENT, Bignum(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)}});
}

TEST_F(CreateObjectTest, AnEcPrivateKeySendsElevenAttributes) {
    auto token = CreateWithSession();
    ASSERT_TRUE(token->CreatePrivateKey("01", "ec priv", ecPrivate.get()));
    // CKA_VALUE is the private number itself. The public point is not part of this template, so
    // the module gets no CKA_EC_POINT with a private key.
    ExpectTemplate(OnlyCreateCall().attributes,
                   {{CKA_TOKEN, True()},
                    {CKA_PRIVATE, True()},
                    {CKA_CLASS, UlongBytes(CKO_PRIVATE_KEY)},
                    {CKA_KEY_TYPE, UlongBytes(CKK_EC)},
                    {CKA_LABEL, BytesOf("ec priv")},
                    {CKA_ID, {0x01}},
                    {CKA_DECRYPT, True()},
                    {CKA_SIGN, True()},
                    {CKA_UNWRAP, True()},
                    {CKA_EC_PARAMS, EcParameters(ecPrivate.get())},
                    {CKA_VALUE, Bignum(ecPrivate.get(), OSSL_PKEY_PARAM_PRIV_KEY)}});
}

TEST_F(CreateObjectTest, AKeyOtherThanRsaOrEcIsRefusedAsBadArguments) {
    // A valid key of a type that is neither RSA nor EC, so the refusal is due to the type and not
    // to a broken key.
    EvpPkeyPtr edwards(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_NE(edwards, nullptr);
    auto token = CreateWithSession();
    EXPECT_FALSE(token->CreatePublicKey("01", "l", edwards.get()));
    EXPECT_FALSE(token->CreatePrivateKey("01", "l", edwards.get()));
    EXPECT_FALSE(token->CreatePrivateKey("01", "l", nullptr));
    // An RSA key without its private half cannot make a private key object.
    EvpPkeyPtr publicOnly = LoadPublicKey(keys.rsa.publicKey);
    EXPECT_FALSE(token->CreatePrivateKey("01", "l", publicOnly.get()));
    // The object finds these cases itself before any call to the module, yet logs them in the form
    // of a module error: 00000007 is CKR_ARGUMENTS_BAD.
    EXPECT_THAT(CallNames(), IsEmpty());
    EXPECT_THAT(events.Errors(), ElementsAre("CreateObject ERROR! Error code: 00000007",
                                             "CreateObject ERROR! Error code: 00000007",
                                             "CreateObject ERROR! Error code: 00000007",
                                             "CreateObject ERROR! Error code: 00000007"));
}

TEST_F(CreateObjectTest, DataObjectsSendSixAttributes) {
    auto token = CreateWithSession();
    // The zero in the middle shows that the length passed in decides how much is sent, and that
    // the value is not treated as text.
    const unsigned char value[] = {1, 2, 0, 3};
    ASSERT_TRUE(token->CreateData(true, "data label", "the app", value, sizeof value));
    // A null value with length 0 is accepted. Label, application and value are then still sent,
    // each with length zero, so the template keeps its six attributes.
    ASSERT_TRUE(token->CreateData(false, "", "", nullptr, 0));
    const auto calls = CallsOf("C_CreateObject");
    ASSERT_EQ(calls.size(), 2u);
    ExpectTemplate(calls[0].attributes, {{CKA_TOKEN, True()},
                                         {CKA_PRIVATE, True()},
                                         {CKA_CLASS, UlongBytes(CKO_DATA)},
                                         {CKA_LABEL, BytesOf("data label")},
                                         {CKA_APPLICATION, BytesOf("the app")},
                                         {CKA_VALUE, {1, 2, 0, 3}}});
    ExpectTemplate(calls[1].attributes, {{CKA_TOKEN, True()},
                                         {CKA_PRIVATE, False()},
                                         {CKA_CLASS, UlongBytes(CKO_DATA)},
                                         {CKA_LABEL, {}},
                                         {CKA_APPLICATION, {}},
                                         {CKA_VALUE, {}}});
}

TEST_F(CreateObjectTest, CreatedObjectsAreReadBackWithTheSameIdAndLabel) {
    auto token = CreateWithSession();
    ASSERT_TRUE(token->CreateCertificate("c0ffee", "Renewed", 0, certificate.get()));
    // Takes the way back through the module: the three bytes c0 ff ee stored as CKA_ID must come
    // out as the lower-case text "c0ffee" again.
    const auto content = token->ReadTokenContent();
    ASSERT_EQ(content->certificates.size(), 1u);
    EXPECT_EQ(content->certificates.begin()->second.id, "c0ffee");
    EXPECT_EQ(content->certificates.begin()->second.label, "Renewed");
}

TEST_F(CreateObjectTest, DestroyObjectReportsAFailure) {
    // Puts the object into the module directly, without C_CreateObject, and keeps the handle it
    // was given for the two calls below.
    const CK_OBJECT_HANDLE handle =
        module->AddObject({0, {UlongAttribute(CKA_CLASS, CKO_DATA)}, std::nullopt});
    auto token = CreateWithSession();
    EXPECT_TRUE(token->DestroyObject(handle));
    // The first call removed the object, so the same handle is now unknown to the module, which
    // answers CKR_OBJECT_HANDLE_INVALID, hexadecimal 82.
    EXPECT_FALSE(token->DestroyObject(handle));
    const auto calls = CallsOf("C_DestroyObject");
    // Both attempts reach the module: the object does not remember which handles it has destroyed.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].object, handle);
    EXPECT_EQ(calls[0].session, token->GetSessionHandle());
    EXPECT_THAT(events.Errors(), ElementsAre("DestroyObject ERROR! Error code: 00000082"));
}
