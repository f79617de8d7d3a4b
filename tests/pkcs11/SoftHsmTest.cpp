// The token layer against a real module: SoftHSM2, with objects written by OpenSC's
// pkcs11-tool from files made with the openssl command.
#include <gmock/gmock.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <fstream>
#include <regex>

#include "pkcs11/RsaSignDecryptMethod.h"
#include "token/EventCapture.h"
#include "token/SoftHsmSession.h"
#include "token/TestKeys.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Frees the context on every way out, including a chain of OpenSSL calls that stops halfway.
struct PkeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter>;
// The same for digest contexts, which the test through the EVP interface needs.
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Hashes in software, so the expected digest does not depend on the token under test.
ByteString Sha256(const std::string& message) {
    ByteString digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
    return digest;
}

// A PKCS #1 v1.5 signature covers a DigestInfo structure and not the bare digest, and SignRsa
// expects its caller to supply it. The fixed prefix belongs to SHA-256 only: 19 bytes plus the 32
// of the digest make 51.
ByteString Sha256DigestInfo(const ByteString& digest) {
    ByteString info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

// Takes the digest, not the message. Naming SHA-256 makes OpenSSL demand the matching DigestInfo
// inside the signature, so a token that signed the bare digest would fail here. The calls are
// compared with 1 because OpenSSL also reports errors with negative values, which would count as
// true.
bool VerifyRsaSha256(EVP_PKEY* key, const ByteString& digest, const ByteString& signature) {
    PkeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
    return EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

// Cryptoki ECDSA signatures are r || s; OpenSSL verifies the DER form.
bool VerifyEcdsa(EVP_PKEY* key, const ByteString& digest, const ByteString& signature) {
    // Both numbers have the same fixed width, so the middle is the border: 64 bytes give 32 for r
    // and 32 for s.
    const size_t half = signature.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so freeing sig frees them too; freeing them
    // separately would be a double free.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
    // With a null pointer, i2d_ECDSA_SIG allocates the buffer itself, and OPENSSL_free has to
    // release it after the verification.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    PkeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
    const bool ok = EVP_PKEY_verify_init(context.get()) == 1 &&
                    EVP_PKEY_verify(context.get(), der, static_cast<size_t>(derLength),
                                    digest.data(), digest.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// Encrypts in software with the public key, so that only the holder of the private key, the token,
// can recover the text. EXPECT is used because ASSERT would need a function that returns void.
ByteString RsaEncrypt(EVP_PKEY* key, const std::string& plaintext) {
    PkeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), 1);
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    // Without an output buffer this call only tells the size needed. The second call writes the
    // data and sets the real length, to which the buffer is then cut.
    EXPECT_EQ(EVP_PKEY_encrypt(context.get(), nullptr, &length, in, plaintext.size()), 1);
    ByteString out(length);
    EXPECT_EQ(EVP_PKEY_encrypt(context.get(), out.data(), &length, in, plaintext.size()), 1);
    out.resize(length);
    return out;
}

// Finds an object by its ID in hex text, the form pkcs11-tool takes on its command line. If
// several share the ID, the lowest handle wins, as the map is ordered by handle.
template <typename Entry>
CK_OBJECT_HANDLE HandleWithId(const std::map<CK_OBJECT_HANDLE, Entry>& entries,
                              const std::string& id) {
    for (const auto& [handle, entry] : entries) {
        if (entry.id == id) return handle;
    }
    // Zero is never a valid Cryptoki handle. Passed on to at(), it throws and so fails the test.
    return 0;
}

// How many "<kind> Object" blocks pkcs11-tool lists with the given ID and label.
int CountListed(const std::string& listing, const std::string& kind, const std::string& id,
                const std::string& label) {
    // A block is the heading line and the lines after it that are indented by two blanks; the next
    // heading ends it. The kind goes into the pattern as it is, so it must not contain characters
    // special to regular expressions.
    const std::regex block(kind + R"( Object[^\n]*\n(  [^\n]*\n)*)");
    int count = 0;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), block);
         it != std::sregex_iterator(); ++it) {
        const std::string text = it->str();
        // The line break belongs to the search text, so a label matches only as far as its end:
        // "ec" does not count for "ec pub". The blanks must agree with the tool's columns.
        if (text.find("label:      " + label + "\n") != std::string::npos &&
            text.find("ID:         " + id + "\n") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Every test gets its own token, which is why the tests may expect exact object counts and may
// change the PIN. Tests write objects with pkcs11-tool and read them through the layer, or the
// other way round, so that the two check each other.
class SoftHsmTest : public ::testing::Test {
  protected:
    // A layer with the test token's slot selected, a read/write session and the user logged in.
    std::unique_ptr<PKCS11V220> OpenLoggedIn() {
        // Gives null when the token cannot be opened, so each caller asserts the pointer before
        // using it. A failed session or login is only recorded, and the layer is still returned.
        auto layer = OpenSoftHsm(hsm);
        if (!layer) return nullptr;
        EXPECT_TRUE(layer->OpenSession(true));
        EXPECT_TRUE(layer->Login(hsm.userPin(), false, nullptr));
        return layer;
    }

    // Closes the way the card branch does: logout, close the session, destroy.
    static void Close(std::unique_ptr<PKCS11V220>& layer) {
        // The logout has to come before the close, since it needs the session. Both steps are
        // conditional, so a test may close from any state; afterwards the caller's pointer is
        // null.
        if (layer->IsLoggedIn()) {
            EXPECT_TRUE(layer->Logout());
        }
        if (layer->HasSession()) {
            EXPECT_TRUE(layer->CloseSession());
        }
        layer.reset();
    }

    // Declared before the token, so events are already captured while the token is set up and
    // until after it is gone.
    EventCapture events;
    SoftHsmToken hsm;
    const TestKeys& keys = TestKeys::Get();
};

}  // namespace

TEST_F(SoftHsmTest, FindsTheTokenAndDescribesSlotAndToken) {
    auto layer = CreatePKCS11(DynamicLibrary::Load(SoftHsmToken::kModulePath));
    ASSERT_TRUE(layer->IsLoaded());
    ASSERT_TRUE(layer->IsInitialized());
    EXPECT_THAT(layer->GetManufacturerId(), StartsWith("SoftHSM"));
    // This text keeps its filling blanks up to the full 32 bytes of the Cryptoki field, unlike the
    // manufacturer in the slot information below, which is trimmed.
    EXPECT_EQ(layer->GetManufacturerId().size(), 32u);
    // Creating the layer writes exactly one event, and this is checked before later calls can add
    // to it.
    ASSERT_EQ(events.Events().size(), 1u);
    EXPECT_THAT(events.Events()[0].text, StartsWith("Manufacturer ID: SoftHSM"));
    // The initialized token and SoftHSM's spare uninitialized one.
    EXPECT_GE(layer->GetSlotList(true).size(), 2u);
    // The label picks the slot, since the slot's number is not known beforehand.
    ASSERT_TRUE(SelectTokenByLabel(*layer, hsm.label()));
    EXPECT_TRUE(layer->IsTokenPresent());
    const auto slot = layer->GetSlotInfo();
    ASSERT_NE(slot, nullptr);
    EXPECT_THAT(slot->description, StartsWith("SoftHSM slot ID"));
    EXPECT_EQ(slot->manufacturerId, "SoftHSM project");
    EXPECT_TRUE(slot->tokenPresent);
    const auto token = layer->GetTokenInfo();
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->label, hsm.label());
    EXPECT_EQ(token->manufacturer, "SoftHSM project");
    EXPECT_EQ(token->model, "SoftHSM v2");
    EXPECT_FALSE(token->serialNumber.empty());
    EXPECT_TRUE(token->loginRequired);
    EXPECT_TRUE(token->userPinInitialized);
    EXPECT_TRUE(token->randomNumberGenerator);
    EXPECT_FALSE(token->protectedAuthenticationPath);
    // The limits are the module's own, so only their order is checked.
    EXPECT_GT(token->maxPinLength, token->minPinLength);
    EXPECT_THAT(events.Errors(), IsEmpty());
}

// Follows one session through its states: public, then user, then security officer. The session
// stays open throughout; only the login changes.
TEST_F(SoftHsmTest, OpensASessionAndLogsInWithTheRightPinOnly) {
    auto layer = OpenSoftHsm(hsm);
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(layer->OpenSession(true));
    ASSERT_TRUE(layer->HasSession());
    auto session = layer->GetSessionInfo();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->state, CKS_RW_PUBLIC_SESSION);
    EXPECT_TRUE(session->readWrite);
    EXPECT_TRUE(session->serial);

    CK_RV result = CKR_OK;
    // A refused PIN leaves the session usable, so the right one can follow without opening it
    // again.
    EXPECT_FALSE(layer->Login("000000", false, &result));
    EXPECT_EQ(result, CKR_PIN_INCORRECT);
    EXPECT_FALSE(layer->IsLoggedIn());
    EXPECT_THAT(events.Errors(), ElementsAre("LOGIN ERROR! Error code: 000000a0"));

    ASSERT_TRUE(layer->Login(hsm.userPin(), false, &result));
    EXPECT_EQ(result, CKR_OK);
    EXPECT_EQ(layer->GetSessionInfo()->state, CKS_RW_USER_FUNCTIONS);
    EXPECT_TRUE(layer->Logout());
    // Cryptoki allows one kind of user at a time, so the user had to log out first. The security
    // officer also needs a read/write session, which this one is.
    EXPECT_TRUE(layer->Login(hsm.soPin(), true, &result));
    EXPECT_EQ(layer->GetSessionInfo()->state, CKS_RW_SO_FUNCTIONS);
    Close(layer);
    // The only error is the wrong PIN from above; neither the change of user nor the closing added
    // one.
    EXPECT_EQ(events.Errors().size(), 1u);
}

// SetPIN works on the user who is logged in. Only a new login proves the change, so the test logs
// out, sees the old PIN refused and the new one accepted.
TEST_F(SoftHsmTest, ChangesThePin) {
    auto layer = OpenLoggedIn();
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(layer->SetPIN(hsm.userPin(), "654321"));
    EXPECT_TRUE(layer->Logout());
    CK_RV result = CKR_OK;
    EXPECT_FALSE(layer->Login(hsm.userPin(), false, &result));
    EXPECT_EQ(result, CKR_PIN_INCORRECT);
    EXPECT_TRUE(layer->Login("654321", false, nullptr));
    Close(layer);
}

TEST_F(SoftHsmTest, ReadsCertificatesKeysAndDataWrittenByPkcs11Tool) {
    hsm.WriteObject(keys.rsa.certificate, "cert", "0102", "RSA certificate");
    hsm.WriteObject(keys.rsa.publicKey, "pubkey", "0102", "RSA public");
    hsm.WriteObject(keys.rsa.privateKey, "privkey", "0102", "RSA private");
    hsm.WriteObject(keys.ec.certificate, "cert", "0a0b", "EC certificate");
    hsm.WriteObject(keys.ec.publicKey, "pubkey", "0a0b", "EC public");
    hsm.WriteObject(keys.ec.privateKey, "privkey", "0a0b", "EC private");
    const std::string dataFile = hsm.File("data.bin");
    // The temporary stream closes at the end of this statement, so the data is on disk before
    // pkcs11-tool reads the file. The text has no line break, which the comparison below relies
    // on.
    std::ofstream(dataFile) << "some data";
    hsm.Pkcs11Tool({"--write-object", dataFile, "--type", "data", "--label", "Data label",
                    "--application-label", "Data app", "--private"});

    auto layer = OpenSoftHsm(hsm);
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(layer->OpenSession(true));
    // Before login only the public objects are visible.
    auto content = layer->ReadTokenContent();
    EXPECT_EQ(content->certificates.size(), 2u);
    EXPECT_EQ(content->publicKeys.size(), 2u);
    EXPECT_TRUE(content->privateKeys.empty());
    EXPECT_TRUE(content->dataObjects.empty());

    ASSERT_TRUE(layer->Login(hsm.userPin(), false, nullptr));
    // The content is a snapshot and does not grow with the login, so it has to be read again. The
    // data object appears only now because it was written as private.
    content = layer->ReadTokenContent();
    ASSERT_EQ(content->certificates.size(), 2u);
    ASSERT_EQ(content->publicKeys.size(), 2u);
    ASSERT_EQ(content->privateKeys.size(), 2u);
    ASSERT_EQ(content->dataObjects.size(), 1u);

    const X509Ptr rsaCertificate = LoadCertificate(keys.rsa.certificate);
    const X509Ptr ecCertificate = LoadCertificate(keys.ec.certificate);
    // Handles are the module's choice, so each object is looked up by the ID it was written with.
    const auto& rsaEntry = content->certificates.at(HandleWithId(content->certificates, "0102"));
    EXPECT_EQ(rsaEntry.label, "RSA certificate");
    ASSERT_NE(rsaEntry.certificate, nullptr);
    EXPECT_EQ(X509_cmp(rsaEntry.certificate.get(), rsaCertificate.get()), 0);
    // EVP_PKEY_eq gives 1 for equal keys, and zero or a negative value otherwise, so the result
    // must be compared with 1. X509_cmp works the other way and gives 0 for equality.
    EXPECT_EQ(EVP_PKEY_eq(rsaEntry.publicKey.get(), X509_get0_pubkey(rsaCertificate.get())), 1);
    // SoftHSM2 cannot tell object sizes (CK_UNAVAILABLE_INFORMATION).
    EXPECT_FALSE(rsaEntry.objectSize.has_value());
    const auto& ecEntry = content->certificates.at(HandleWithId(content->certificates, "0a0b"));
    EXPECT_EQ(X509_cmp(ecEntry.certificate.get(), ecCertificate.get()), 0);

    const EvpPkeyPtr rsaPublic = LoadPublicKey(keys.rsa.publicKey);
    const EvpPkeyPtr ecPublic = LoadPublicKey(keys.ec.publicKey);
    const auto& rsaKey = content->publicKeys.at(HandleWithId(content->publicKeys, "0102"));
    EXPECT_EQ(rsaKey.label, "RSA public");
    ASSERT_NE(rsaKey.publicKey, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(rsaKey.publicKey.get(), rsaPublic.get()), 1);
    EXPECT_FALSE(rsaKey.signatureOnly);
    const auto& ecKey = content->publicKeys.at(HandleWithId(content->publicKeys, "0a0b"));
    ASSERT_NE(ecKey.publicKey, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(ecKey.publicKey.get(), ecPublic.get()), 1);

    // A private key does not reveal its secret values, so only its presence, ID and label are
    // checked.
    EXPECT_NE(HandleWithId(content->privateKeys, "0102"), 0u);
    EXPECT_NE(HandleWithId(content->privateKeys, "0a0b"), 0u);
    EXPECT_EQ(content->privateKeys.at(HandleWithId(content->privateKeys, "0a0b")).label,
              "EC private");

    const DataObject& data = content->dataObjects.begin()->second;
    EXPECT_EQ(data.label, "Data label");
    EXPECT_EQ(data.application, "Data app");
    ASSERT_TRUE(data.value.has_value());
    EXPECT_EQ(std::string(data.value->begin(), data.value->end()), "some data");
    EXPECT_THAT(events.Errors(), IsEmpty());
    Close(layer);
}

// Follows the order of a renewal: read the old entry, destroy it, create the new certificate under
// the same ID and label. The token is then inspected with pkcs11-tool, so a mistake the layer
// makes both in writing and in reading would still show.
TEST_F(SoftHsmTest, ReplacesACertificateKeepingItsIdAndLabel) {
    // The second certificate has a subject of its own, which lets the listing tell the new one
    // from the old.
    const KeyFiles renewed = MakeKeyFiles(hsm.File(""), "renewed", KeyAlgorithm::EcP256, "Renewed");
    hsm.WriteObject(keys.ec.certificate, "cert", "c0ffee", "Signing certificate");
    auto layer = OpenLoggedIn();
    ASSERT_NE(layer, nullptr);
    const auto content = layer->ReadTokenContent();
    ASSERT_EQ(content->certificates.size(), 1u);
    // These names refer into the content that was read, not to the token. They stay valid after
    // DestroyObject, as long as content itself lives, and the creation below depends on that.
    const auto& [oldHandle, oldEntry] = *content->certificates.begin();

    const X509Ptr newCertificate = LoadCertificate(renewed.certificate);
    ASSERT_TRUE(layer->DestroyObject(oldHandle));
    ASSERT_TRUE(
        layer->CreateCertificate(oldEntry.GetId(), oldEntry.label, 0, newCertificate.get()));
    Close(layer);

    const std::string listing = hsm.ListObjects();
    EXPECT_EQ(CountListed(listing, "Certificate", "c0ffee", "Signing certificate"), 1) << listing;
    EXPECT_THAT(listing, HasSubstr("subject:    DN: CN=Renewed"));
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("CN=EC test")));
    const std::string readBack = hsm.File("read-back.der");
    hsm.Pkcs11Tool({"--read-object", "--type", "cert", "--id", "c0ffee", "-o", readBack});
    // The read-back file must equal the source byte for byte, so the certificate was stored
    // without being changed.
    EXPECT_EQ(ReadFileBytes(readBack), ReadFileBytes(renewed.certificate));
    EXPECT_THAT(events.Errors(), IsEmpty());
}

TEST_F(SoftHsmTest, DestroyingAMissingObjectIsReported) {
    auto layer = OpenLoggedIn();
    ASSERT_NE(layer, nullptr);
    // No object has this handle, as the token is empty.
    EXPECT_FALSE(layer->DestroyObject(0x7fff0000));
    ASSERT_EQ(events.Errors().size(), 1u);
    // Only the beginning is compared, which leaves the last two hex digits, and with them the
    // exact reason, to the module.
    EXPECT_THAT(events.Errors()[0], StartsWith("DestroyObject ERROR! Error code: 000000"));
    Close(layer);
}

TEST_F(SoftHsmTest, CreatesKeysAndDataThatPkcs11ToolLists) {
    // A loaded private key contains the public half as well, so one key object serves to create
    // both token objects.
    const EvpPkeyPtr rsaPrivate = LoadPrivateKey(keys.rsa.privateKey);
    const EvpPkeyPtr ecPrivate = LoadPrivateKey(keys.ec.privateKey);
    auto layer = OpenLoggedIn();
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(layer->CreatePublicKey("01", "rsa pub", rsaPrivate.get()));
    EXPECT_TRUE(layer->CreatePrivateKey("01", "rsa priv", rsaPrivate.get()));
    EXPECT_TRUE(layer->CreatePublicKey("02", "ec pub", ecPrivate.get()));
    EXPECT_TRUE(layer->CreatePrivateKey("02", "ec priv", ecPrivate.get()));
    // The zero in the middle shows that the value travels by its length: three bytes have to come
    // back, where a C string would end after the first.
    const unsigned char value[] = {'v', 0, 'w'};
    EXPECT_TRUE(layer->CreateData(false, "data", "application", value, sizeof value));

    const auto content = layer->ReadTokenContent();
    ASSERT_EQ(content->publicKeys.size(), 2u);
    // EVP_PKEY_eq compares the public parts only, so the key read from the token can be held
    // against the full private key.
    EXPECT_EQ(
        EVP_PKEY_eq(content->publicKeys.at(HandleWithId(content->publicKeys, "01")).publicKey.get(),
                    rsaPrivate.get()),
        1);
    EXPECT_EQ(
        EVP_PKEY_eq(content->publicKeys.at(HandleWithId(content->publicKeys, "02")).publicKey.get(),
                    ecPrivate.get()),
        1);
    ASSERT_EQ(content->privateKeys.size(), 2u);
    ASSERT_EQ(content->dataObjects.size(), 1u);
    EXPECT_EQ(*content->dataObjects.begin()->second.value, ByteString(value, value + 3));
    Close(layer);

    const std::string listing = hsm.ListObjects();
    // Each label must be found under its own ID and kind exactly once, so swapped or doubled
    // objects fail.
    EXPECT_EQ(CountListed(listing, "Public Key", "01", "rsa pub"), 1) << listing;
    EXPECT_EQ(CountListed(listing, "Private Key", "01", "rsa priv"), 1) << listing;
    EXPECT_EQ(CountListed(listing, "Public Key", "02", "ec pub"), 1) << listing;
    EXPECT_EQ(CountListed(listing, "Private Key", "02", "ec priv"), 1) << listing;
    // For data objects the tool prints the label in quotes and in another column, which
    // CountListed would not find.
    EXPECT_THAT(listing, HasSubstr("label:          'data'"));
    EXPECT_THAT(events.Errors(), IsEmpty());
}

// Mechanisms belong to the slot, so neither a session nor a login is needed.
TEST_F(SoftHsmTest, ListsTheMechanisms) {
    auto layer = OpenSoftHsm(hsm);
    ASSERT_NE(layer, nullptr);
    const auto mechanisms = layer->GetMechanismList();
    // MatchesRegex has to match the whole entry: a name, then the smallest and largest key size in
    // brackets. The sizes depend on the module and are left open.
    EXPECT_THAT(mechanisms, Contains(::testing::MatchesRegex(R"(RSA_PKCS \([0-9]+ - [0-9]+\))")));
    EXPECT_THAT(mechanisms, Contains(::testing::MatchesRegex(R"(CKM_ECDSA \([0-9]+ - [0-9]+\))")));
    EXPECT_THAT(mechanisms, Contains(::testing::StartsWith("SHA256")));
    EXPECT_THAT(mechanisms, Contains(::testing::StartsWith("RSA_PKCS_KEY_PAIR_GEN")));
    EXPECT_THAT(events.Errors(), IsEmpty());
}

// The number after the IDs selects the usage: 1 gives encryption, 2 signing, and 3 both of these
// and key wrapping. The attributes are read back from the token to see what was really stored.
TEST_F(SoftHsmTest, GeneratesKeyPairsForEachUsage) {
    auto layer = OpenLoggedIn();
    ASSERT_NE(layer, nullptr);
    const unsigned char exponent[] = {0x01, 0x00, 0x01};
    const unsigned char prime256v1[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    ASSERT_TRUE(layer->GenerateRsaKeyPair("enc pub", "11", "enc priv", "11", 1, 1024, exponent, 3));
    ASSERT_TRUE(layer->GenerateRsaKeyPair("sig pub", "12", "sig priv", "12", 2, 1024, exponent, 3));
    ASSERT_TRUE(layer->GenerateEcKeyPair("all pub", "13", "all priv", "13", 3, prime256v1,
                                         sizeof prime256v1));
    const auto content = layer->ReadTokenContent();
    ASSERT_EQ(content->publicKeys.size(), 3u);
    ASSERT_EQ(content->privateKeys.size(), 3u);
    // True only for an attribute that is present, one byte long and set. A missing attribute
    // counts as false, so the false expectations below do not tell it from one that is stored as
    // false.
    const auto flag = [&](CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
        const auto value = layer->GetAttributeValue(handle, type);
        return value && value->size() == 1 && (*value)[0] == CK_TRUE;
    };
    // One row covers both halves of a pair, since the private key mirrors the public one: encrypt
    // goes with decrypt, verify with sign, wrap with unwrap.
    struct Expected {
        std::string id;
        bool encrypt, verify, wrap;
    };
    for (const Expected& e :
         {Expected{"11", true, false, false}, Expected{"12", false, true, false},
          Expected{"13", true, true, true}}) {
        const CK_OBJECT_HANDLE publicKey = HandleWithId(content->publicKeys, e.id);
        const CK_OBJECT_HANDLE privateKey = HandleWithId(content->privateKeys, e.id);
        // Without these checks a missing key would go on as handle 0 and show up as wrong flags or
        // an exception.
        ASSERT_NE(publicKey, 0u) << e.id;
        ASSERT_NE(privateKey, 0u) << e.id;
        EXPECT_EQ(flag(publicKey, CKA_ENCRYPT), e.encrypt) << e.id;
        EXPECT_EQ(flag(publicKey, CKA_VERIFY), e.verify) << e.id;
        EXPECT_EQ(flag(publicKey, CKA_WRAP), e.wrap) << e.id;
        EXPECT_EQ(flag(privateKey, CKA_DECRYPT), e.encrypt) << e.id;
        EXPECT_EQ(flag(privateKey, CKA_SIGN), e.verify) << e.id;
        EXPECT_EQ(flag(privateKey, CKA_UNWRAP), e.wrap) << e.id;
        EXPECT_TRUE(flag(privateKey, CKA_SENSITIVE)) << e.id;
        // Only pair 12 can verify but not encrypt. Pair 13 can verify as well, yet is not
        // signature-only because it also encrypts.
        EXPECT_EQ(content->publicKeys.at(publicKey).signatureOnly, e.id == "12");
        EXPECT_NE(content->publicKeys.at(publicKey).publicKey, nullptr);
    }
    const auto bits =
        layer->GetAttributeValue(HandleWithId(content->publicKeys, "11"), CKA_MODULUS);
    ASSERT_NE(bits, nullptr);
    // 1024 bits are 128 bytes; the modulus comes without a leading zero byte.
    EXPECT_EQ(bits->size(), 128u);
    EXPECT_THAT(events.Errors(), IsEmpty());
    Close(layer);
}

// The token does the private operations and OpenSSL checks them with the public keys from the
// files, so no result is judged by the module that made it.
TEST_F(SoftHsmTest, SignsAndDecryptsOnTheTokenVerifiedInSoftware) {
    hsm.WriteObject(keys.rsa.privateKey, "privkey", "01", "rsa");
    hsm.WriteObject(keys.ec.privateKey, "privkey", "02", "ec");
    const EvpPkeyPtr rsaPublic = LoadPublicKey(keys.rsa.publicKey);
    const EvpPkeyPtr ecPublic = LoadPublicKey(keys.ec.publicKey);
    auto layer = OpenLoggedIn();
    ASSERT_NE(layer, nullptr);
    const auto content = layer->ReadTokenContent();
    const CK_OBJECT_HANDLE rsaKey = HandleWithId(content->privateKeys, "01");
    const CK_OBJECT_HANDLE ecKey = HandleWithId(content->privateKeys, "02");

    const ByteString digest = Sha256("message to sign");
    // RSA gets the digest wrapped, while the ECDSA call below takes the bare 32 bytes.
    const ByteString digestInfo = Sha256DigestInfo(digest);
    ByteString signature(512);
    // The length goes both ways: the size of the buffer going in, the size of the signature coming
    // out. It must be set anew before each operation, because the previous one has overwritten it.
    CK_ULONG length = signature.size();
    ASSERT_TRUE(layer->SignRsa(rsaKey, hsm.userPin(), digestInfo.data(), digestInfo.size(),
                               signature.data(), &length));
    signature.resize(length);
    // 256 bytes are the size of a 2048-bit modulus, which an RSA signature always fills.
    EXPECT_EQ(length, 256u);
    EXPECT_TRUE(VerifyRsaSha256(rsaPublic.get(), digest, signature));

    ByteString ecSignature(128);
    length = ecSignature.size();
    // The PIN may be left out here, as the user is already logged in.
    ASSERT_TRUE(layer->SignEcdsa(ecKey, std::nullopt, digest.data(), digest.size(),
                                 ecSignature.data(), &length));
    ecSignature.resize(length);
    // Two numbers of 32 bytes each, which VerifyEcdsa splits again.
    EXPECT_EQ(length, 64u);
    EXPECT_TRUE(VerifyEcdsa(ecPublic.get(), digest, ecSignature));

    const ByteString ciphertext = RsaEncrypt(rsaPublic.get(), "the session key");
    // The padding makes the plaintext shorter than the ciphertext, so a buffer of the ciphertext's
    // size is enough.
    ByteString plaintext(ciphertext.size());
    length = plaintext.size();
    ASSERT_TRUE(
        layer->Decrypt(rsaKey, ciphertext.data(), ciphertext.size(), plaintext.data(), &length));
    // Only the first 15 bytes are the text; the buffer was not cut to the returned length.
    EXPECT_EQ(std::string(plaintext.begin(), plaintext.begin() + static_cast<long>(length)),
              "the session key");
    EXPECT_THAT(events.Errors(), IsEmpty());
    Close(layer);
}

// Here ordinary OpenSSL code signs and decrypts with a key whose private half stays on the token;
// the tests' own calls never name the layer's SignRsa or Decrypt.
TEST_F(SoftHsmTest, TheRsaMethodSignsAndDecryptsThroughOpenSslsEvpInterface) {
    hsm.WriteObject(keys.rsa.privateKey, "privkey", "01", "rsa");
    const EvpPkeyPtr rsaPublic = LoadPublicKey(keys.rsa.publicKey);
    auto layer = OpenLoggedIn();
    ASSERT_NE(layer, nullptr);
    const auto content = layer->ReadTokenContent();
    // Holds a plain pointer to the layer, so the token key must not be used once Close has
    // destroyed it. Being declared before the key, the reference also outlives it.
    TokenKeyReference reference{layer.get(), HandleWithId(content->privateKeys, "01"),
                                SecretString(hsm.userPin())};
    // The public half comes from the file, and the reference tells where private operations go.
    const EvpPkeyPtr tokenKey = CreateTokenRsaKey(rsaPublic.get(), &reference);
    ASSERT_NE(tokenKey, nullptr);

    const std::string message = "signed through EVP";
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> sign(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, tokenKey.get()), 1);
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    // A null buffer asks for the size only; the next call signs. Both get the same message, as
    // this is the one-shot form that hashes and signs together.
    ASSERT_EQ(EVP_DigestSign(sign.get(), nullptr, &length, bytes, message.size()), 1);
    ByteString signature(length);
    ASSERT_EQ(EVP_DigestSign(sign.get(), signature.data(), &length, bytes, message.size()), 1);
    signature.resize(length);
    // The digest is computed separately here, which also proves that EVP hashed the whole message
    // before the token signed.
    EXPECT_TRUE(VerifyRsaSha256(rsaPublic.get(), Sha256(message), signature));

    const ByteString ciphertext = RsaEncrypt(rsaPublic.get(), "decrypted on the token");
    // The context is made from the token key and not from the public key, since this is what leads
    // the decryption to the token.
    PkeyContextPtr decrypt(EVP_PKEY_CTX_new(tokenKey.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(decrypt.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(decrypt.get(), RSA_PKCS1_PADDING), 1);
    ByteString plaintext(256);
    // EVP expects the capacity here and replaces it with the plaintext's length, which then limits
    // the comparison.
    length = plaintext.size();
    ASSERT_EQ(EVP_PKEY_decrypt(decrypt.get(), plaintext.data(), &length, ciphertext.data(),
                               ciphertext.size()),
              1);
    EXPECT_EQ(std::string(plaintext.begin(), plaintext.begin() + static_cast<long>(length)),
              "decrypted on the token");
    EXPECT_THAT(events.Errors(), IsEmpty());
    Close(layer);
}
