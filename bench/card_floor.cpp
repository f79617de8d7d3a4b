// The floor for a whole run on a card: what any program must at least do to read a token for
// a renewal, in one process and one session. It loads the module, finds the token by its
// label, opens one session, logs in when the token asks for it, lists every object with one
// search, reads each object's attributes once (one call for their lengths, one for their
// values), and decodes each certificate. No checks, no events, no journal.
//
// bench_card_floor <module> <token label> <PIN> [renewals folder]
//
// With a renewals folder it also renews: for each certificate object whose ID (lowercase hex)
// names a file "<ID>.der" there, it writes that certificate under the same ID and label and
// destroys the old object. Prints how many objects, certificates and renewals it handled.

#include <dlfcn.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certs/OpenSslPtr.h"
#include "pkcs11/Cryptoki.h"

namespace {

struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

// The attributes a renewal needs from any object: what it is, its ID and label, a
// certificate's value, and a public key's parts.
constexpr std::array<CK_ATTRIBUTE_TYPE, 9> kRead = {
    CKA_CLASS,           CKA_ID,        CKA_LABEL,   CKA_VALUE, CKA_KEY_TYPE, CKA_MODULUS,
    CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT};

struct Object {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    std::array<ByteString, kRead.size()> values;
    bool read = false;
};

std::string Hex(const ByteString& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// The token's label as the token info pads it (32 bytes, spaces).
bool LabelIs(const CK_TOKEN_INFO& info, const std::string& label) {
    std::string padded = label;
    padded.resize(sizeof info.label, ' ');
    return std::memcmp(info.label, padded.data(), sizeof info.label) == 0;
}

int Fail(const char* what, CK_RV rv) {
    std::fprintf(stderr, "%s failed: 0x%lx\n", what, static_cast<unsigned long>(rv));
    return 1;
}

// Two calls: the lengths, then the values of the attributes the object has.
bool ReadObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, Object& object) {
    std::array<CK_ATTRIBUTE, kRead.size()> sizes{};
    for (size_t i = 0; i < kRead.size(); ++i) sizes[i] = {kRead[i], nullptr, 0};
    const CK_RV sized = f->C_GetAttributeValue(session, object.handle, sizes.data(), sizes.size());
    if (sized != CKR_OK && sized != CKR_ATTRIBUTE_TYPE_INVALID && sized != CKR_ATTRIBUTE_SENSITIVE)
        return false;
    std::vector<CK_ATTRIBUTE> wanted;
    for (size_t i = 0; i < kRead.size(); ++i) {
        if (sizes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || sizes[i].ulValueLen == 0) continue;
        object.values[i].resize(sizes[i].ulValueLen);
        wanted.push_back({kRead[i], object.values[i].data(), sizes[i].ulValueLen});
    }
    if (!wanted.empty() &&
        f->C_GetAttributeValue(session, object.handle, wanted.data(), wanted.size()) != CKR_OK)
        return false;
    object.read = true;
    return true;
}

// Writes `der` as a certificate object under the old object's ID and label, then destroys
// the old object.
bool Replace(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Object& old,
             const ByteString& der) {
    const unsigned char* bytes = der.data();
    const X509Ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    if (!certificate) return false;
    const auto encode = [](auto* value, auto encoder) {
        unsigned char* out = nullptr;
        const int length = encoder(value, &out);
        ByteString encoded(out, out + (length > 0 ? length : 0));
        OPENSSL_free(out);
        return encoded;
    };
    ByteString subject = encode(X509_get_subject_name(certificate.get()), i2d_X509_NAME);
    ByteString issuer = encode(X509_get_issuer_name(certificate.get()), i2d_X509_NAME);
    ByteString serial = encode(X509_get0_serialNumber(certificate.get()), i2d_ASN1_INTEGER);
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    ByteString id = old.values[1];
    ByteString label = old.values[2];
    ByteString value = der;
    std::vector<CK_ATTRIBUTE> attributes = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                            {CKA_TOKEN, &yes, sizeof yes},
                                            {CKA_ID, id.data(), id.size()},
                                            {CKA_LABEL, label.data(), label.size()},
                                            {CKA_VALUE, value.data(), value.size()},
                                            {CKA_SUBJECT, subject.data(), subject.size()},
                                            {CKA_ISSUER, issuer.data(), issuer.size()},
                                            {CKA_SERIAL_NUMBER, serial.data(), serial.size()}};
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    if (f->C_CreateObject(session, attributes.data(), attributes.size(), &created) != CKR_OK)
        return false;
    return f->C_DestroyObject(session, old.handle) == CKR_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MODULE TOKEN-LABEL PIN [RENEWALS-FOLDER]\n", argv[0]);
        return 2;
    }
    const std::string label = argv[2];
    const std::string pin = argv[3];
    const std::filesystem::path renewals = argc > 4 ? argv[4] : "";

    const std::unique_ptr<void, LibraryCloser> library(dlopen(argv[1], RTLD_NOW | RTLD_LOCAL));
    if (!library) return Fail("dlopen", 0);
    auto* getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.get(), "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (getFunctionList == nullptr || getFunctionList(&f) != CKR_OK)
        return Fail("C_GetFunctionList", 0);
    CK_C_INITIALIZE_ARGS initialize{};
    initialize.flags = CKF_OS_LOCKING_OK;
    if (const CK_RV rv = f->C_Initialize(&initialize); rv != CKR_OK)
        return Fail("C_Initialize", rv);

    CK_ULONG slotCount = 0;
    f->C_GetSlotList(CK_TRUE, nullptr, &slotCount);
    std::vector<CK_SLOT_ID> slots(slotCount);
    f->C_GetSlotList(CK_TRUE, slots.data(), &slotCount);
    CK_TOKEN_INFO token{};
    CK_SLOT_ID slot = 0;
    bool found = false;
    for (CK_ULONG i = 0; i < slotCount && !found; ++i) {
        found = f->C_GetTokenInfo(slots[i], &token) == CKR_OK && LabelIs(token, label);
        slot = slots[i];
    }
    if (!found) return Fail("finding the token", 0);

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (renewals.empty() ? 0 : CKF_RW_SESSION);
    if (const CK_RV rv = f->C_OpenSession(slot, flags, nullptr, nullptr, &session); rv != CKR_OK)
        return Fail("C_OpenSession", rv);
    if ((token.flags & CKF_LOGIN_REQUIRED) != 0) {
        std::string secret = pin;
        const CK_RV rv = f->C_Login(session, CKU_USER,
                                    reinterpret_cast<CK_UTF8CHAR*>(secret.data()), secret.size());
        if (rv != CKR_OK) return Fail("C_Login", rv);
    }

    std::vector<Object> objects;
    if (const CK_RV rv = f->C_FindObjectsInit(session, nullptr, 0); rv != CKR_OK)
        return Fail("C_FindObjectsInit", rv);
    std::array<CK_OBJECT_HANDLE, 256> batch{};
    for (CK_ULONG count = 0;;) {
        if (f->C_FindObjects(session, batch.data(), batch.size(), &count) != CKR_OK || count == 0)
            break;
        for (CK_ULONG i = 0; i < count; ++i) objects.push_back({batch[i], {}, false});
    }
    f->C_FindObjectsFinal(session);

    size_t certificates = 0;
    for (Object& object : objects) {
        if (!ReadObject(f, session, object)) continue;
        CK_OBJECT_CLASS objectClass = CKO_DATA;
        if (object.values[0].size() == sizeof objectClass)
            std::memcpy(&objectClass, object.values[0].data(), sizeof objectClass);
        if (objectClass != CKO_CERTIFICATE) continue;
        const unsigned char* bytes = object.values[3].data();
        const X509Ptr decoded(
            d2i_X509(nullptr, &bytes, static_cast<long>(object.values[3].size())));
        certificates += decoded ? 1 : 0;
    }

    size_t renewed = 0;
    if (!renewals.empty()) {
        for (const Object& object : objects) {
            CK_OBJECT_CLASS objectClass = CKO_DATA;
            if (!object.read || object.values[0].size() != sizeof objectClass) continue;
            std::memcpy(&objectClass, object.values[0].data(), sizeof objectClass);
            if (objectClass != CKO_CERTIFICATE) continue;
            std::ifstream file(renewals / (Hex(object.values[1]) + ".der"), std::ios::binary);
            if (!file) continue;
            const ByteString der((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
            if (!Replace(f, session, object, der)) return Fail("renewing", 0);
            ++renewed;
        }
    }

    if ((token.flags & CKF_LOGIN_REQUIRED) != 0) f->C_Logout(session);
    f->C_CloseSession(session);
    f->C_Finalize(nullptr);
    std::printf("objects %zu, certificates %zu, renewed %zu\n", objects.size(), certificates,
                renewed);
    return 0;
}
