// certrefresh-module-probe: loads one Cryptoki module in a process of its own, so that a
// module that crashes or hangs takes only this process down. The parent (ModuleProbe.cpp) reads the
// lines written here on descriptor 3 (standard output is the module's own to scribble on):
//   call <function>            before each call into the module
//   done <function> <rv>       after it
//   slot <id> <token flags> <hex label> <hex slot description> <hex manufacturer>
//        <hex model> <hex serial number>
// "load" only loads the file (p11-kit's proxy does nothing more when it is loaded).
// "read" also reads the public objects of every token a renewal could change, in a
// read-only session without login (what the check needs, so that no module code runs in
// the check's own process): one search pass per class, one handle per C_FindObjects, two
// C_GetAttributeValue per object (two more for a key's RSA or EC numbers):
//   session <slot id> <rv>     the session's C_OpenSession answer (0: objects follow)
//   object <slot id> <class> <handle> <hex value>...
//        certificate: ID, label, value, category ("-" when the module has none);
//        public key: ID, label, key type, encrypt, verify, wrap, then the RSA modulus and
//        exponent or the EC parameters and point ("-" each when unread);
//        private key: ID, label, extractable
//   ok                         the end of a complete answer
// Nothing here links anything of the program's own: only libc and libdl.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::FILE* g_answer = nullptr;

void Line(const std::string& text) {
    std::fputs(text.c_str(), g_answer);
    std::fputc('\n', g_answer);
    std::fflush(g_answer);
}

std::string Hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out.empty() ? "-" : out;
}

std::string Hex(const std::string& text) {
    return Hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Announces the call, makes it and reports its result.
template <typename Call>
CK_RV Traced(const char* function, Call call) {
    Line(std::string("call ") + function);
    const CK_RV rv = call();
    Line(std::string("done ") + function + " " + std::to_string(rv));
    return rv;
}

void* Load(const char* path) {
    Line("call dlopen");
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        Line("failed dlopen " + Hex(reason != nullptr ? std::string(reason) : std::string()));
        return nullptr;
    }
    Line("done dlopen 0");
    return handle;
}

// An attribute read: the two calls for variable lengths, one for a fixed size.
struct Attribute {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG fixedSize;
};

// No real object comes near this; a broken module must not make the reader allocate more.
constexpr CK_ULONG kMaxAttributeLength = 16 * 1024 * 1024;

using Values = std::vector<std::vector<unsigned char>>;

// The attributes of one object, or false when the module refused them.
bool ReadObject(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                const std::vector<Attribute>& wanted, Values& values) {
    std::vector<CK_ATTRIBUTE> reads;
    for (const Attribute& attribute : wanted) reads.push_back({attribute.type, nullptr, 0});
    if (functions->C_GetAttributeValue(session, object, reads.data(), reads.size()) != CKR_OK) {
        return false;
    }
    values.assign(wanted.size(), {});
    for (size_t i = 0; i < wanted.size(); ++i) {
        const CK_ULONG length =
            wanted[i].fixedSize != 0 ? wanted[i].fixedSize : reads[i].ulValueLen;
        if (length == CK_UNAVAILABLE_INFORMATION || length > kMaxAttributeLength) return false;
        values[i].assign(length, 0);
        reads[i] = {wanted[i].type, length != 0 ? values[i].data() : nullptr, length};
    }
    if (functions->C_GetAttributeValue(session, object, reads.data(), reads.size()) != CKR_OK) {
        return false;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (reads[i].ulValueLen == CK_UNAVAILABLE_INFORMATION ||
            reads[i].ulValueLen > values[i].size()) {
            return false;
        }
        values[i].resize(reads[i].ulValueLen);
    }
    return true;
}

std::string Fields(const Values& values) {
    std::string fields;
    for (const auto& value : values) fields += " " + Hex(value.data(), value.size());
    return fields;
}

// Every object of `objectClass` with `wanted`; `more` adds the fields a class reads apart.
template <typename More>
void SearchPass(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_SLOT_ID slot,
                CK_OBJECT_CLASS objectClass, const std::vector<Attribute>& wanted, More more) {
    CK_ATTRIBUTE classTemplate{CKA_CLASS, &objectClass, sizeof objectClass};
    if (Traced("C_FindObjectsInit", [&] {
            return functions->C_FindObjectsInit(session, &classTemplate, 1);
        }) != CKR_OK) {
        return;
    }
    // Announced once for the whole pass: a module that stops answering is named by it.
    Line("call C_FindObjects");
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        if (functions->C_FindObjects(session, &object, 1, &found) != CKR_OK || found == 0) break;
        Values values;
        if (!ReadObject(functions, session, object, wanted, values)) continue;
        Line("object " + std::to_string(slot) + " " + std::to_string(objectClass) + " " +
             std::to_string(object) + Fields(values) + more(object, values));
    }
    Line("done C_FindObjects 0");
    Traced("C_FindObjectsFinal", [&] { return functions->C_FindObjectsFinal(session); });
}

// The token's certificates, public keys and private keys, as a look reads them.
void ReadToken(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = 0;
    const CK_RV rv = Traced("C_OpenSession", [&] {
        return functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    });
    Line("session " + std::to_string(slot) + " " + std::to_string(rv));
    if (rv != CKR_OK) return;
    SearchPass(functions, session, slot, CKO_CERTIFICATE,
               {{CKA_ID, 0}, {CKA_LABEL, 0}, {CKA_VALUE, 0}},
               [&](CK_OBJECT_HANDLE object, const Values&) {
                   // Read apart: modules older than the attribute refuse it.
                   Values category;
                   return ReadObject(functions, session, object,
                                     {{CKA_CERTIFICATE_CATEGORY, sizeof(CK_ULONG)}}, category)
                              ? Fields(category)
                              : std::string(" -");
               });
    SearchPass(
        functions, session, slot, CKO_PUBLIC_KEY,
        {{CKA_ID, 0},
         {CKA_LABEL, 0},
         {CKA_KEY_TYPE, sizeof(CK_KEY_TYPE)},
         {CKA_ENCRYPT, sizeof(CK_BBOOL)},
         {CKA_VERIFY, sizeof(CK_BBOOL)},
         {CKA_WRAP, sizeof(CK_BBOOL)}},
        [&](CK_OBJECT_HANDLE object, const Values& values) {
            CK_KEY_TYPE keyType = CKK_VENDOR_DEFINED;
            std::memcpy(&keyType, values[2].data(), sizeof keyType);
            Values numbers;
            if (keyType == CKK_RSA &&
                ReadObject(functions, session, object, {{CKA_MODULUS, 0}, {CKA_PUBLIC_EXPONENT, 0}},
                           numbers)) {
                return Fields(numbers);
            }
            if (keyType == CKK_EC && ReadObject(functions, session, object,
                                                {{CKA_EC_PARAMS, 0}, {CKA_EC_POINT, 0}}, numbers)) {
                return Fields(numbers);
            }
            return std::string(" - -");
        });
    SearchPass(functions, session, slot, CKO_PRIVATE_KEY,
               {{CKA_ID, 0}, {CKA_LABEL, 0}, {CKA_EXTRACTABLE, sizeof(CK_BBOOL)}},
               [](CK_OBJECT_HANDLE, const Values&) { return std::string(); });
    Traced("C_CloseSession", [&] { return functions->C_CloseSession(session); });
}

int Probe(const char* path, bool read) {
    void* handle = Load(path);
    if (handle == nullptr) return 2;
    auto* getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        Line("failed C_GetFunctionList -");
        return 2;
    }
    CK_FUNCTION_LIST* functions = nullptr;
    if (Traced("C_GetFunctionList", [&] { return getFunctionList(&functions); }) != CKR_OK ||
        functions == nullptr) {
        return 2;
    }
    if (Traced("C_Initialize", [&] { return functions->C_Initialize(nullptr); }) != CKR_OK) {
        return 2;
    }
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = CKR_OK;
    for (int attempt = 0; attempt < 4; ++attempt) {
        rv = Traced("C_GetSlotList",
                    [&] { return functions->C_GetSlotList(CK_TRUE, nullptr, &count); });
        if (rv != CKR_OK) return 2;
        slots.resize(count);
        if (count == 0) break;
        rv = Traced("C_GetSlotList",
                    [&] { return functions->C_GetSlotList(CK_TRUE, slots.data(), &count); });
        if (rv == CKR_BUFFER_TOO_SMALL) continue;
        if (rv != CKR_OK) return 2;
        slots.resize(count);
        break;
    }
    if (rv != CKR_OK) return 2;
    for (const CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO slotInfo{};
        CK_TOKEN_INFO tokenInfo{};
        const CK_RV slotRv =
            Traced("C_GetSlotInfo", [&] { return functions->C_GetSlotInfo(slot, &slotInfo); });
        const CK_RV tokenRv =
            Traced("C_GetTokenInfo", [&] { return functions->C_GetTokenInfo(slot, &tokenInfo); });
        if (tokenRv != CKR_OK) continue;  // no token to offer in this slot
        Line("slot " + std::to_string(slot) + " " + std::to_string(tokenInfo.flags) + " " +
             Hex(tokenInfo.label, sizeof tokenInfo.label) + " " +
             (slotRv == CKR_OK ? Hex(slotInfo.slotDescription, sizeof slotInfo.slotDescription)
                               : std::string("-")) +
             " " + Hex(tokenInfo.manufacturerID, sizeof tokenInfo.manufacturerID) + " " +
             Hex(tokenInfo.model, sizeof tokenInfo.model) + " " +
             Hex(tokenInfo.serialNumber, sizeof tokenInfo.serialNumber));
        const bool renewable = (tokenInfo.flags & CKF_TOKEN_INITIALIZED) != 0 &&
                               (tokenInfo.flags & CKF_WRITE_PROTECTED) == 0;
        if (read && renewable) ReadToken(functions, slot);
    }
    Traced("C_Finalize", [&] { return functions->C_Finalize(nullptr); });
    Line("ok");
    // The module is left loaded: some modules crash when unloaded, and the process ends.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_answer = fdopen(3, "w");
    if (g_answer == nullptr) return 65;
    if (argc == 3 && std::strcmp(argv[1], "probe") == 0) return Probe(argv[2], false);
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) return Probe(argv[2], true);
    if (argc == 3 && std::strcmp(argv[1], "load") == 0) {
        if (Load(argv[2]) == nullptr) return 2;
        Line("ok");
        return 0;
    }
    std::fputs("usage: certrefresh-module-probe probe MODULE | read MODULE | load MODULE\n",
               stderr);
    return 64;
}
