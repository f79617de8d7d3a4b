// certrefresh-module-probe: loads one Cryptoki module in a process of its own, so that a
// module that crashes or hangs takes only this process down. The parent (ModuleProbe.cpp) reads the
// lines written here on descriptor 3 (standard output is the module's own to scribble on):
//   call <function>            before each call into the module
//   done <function> <rv>       after it
//   slot <id> <token flags> <hex label> <hex slot description> <hex manufacturer>
//        <hex model> <hex serial number>
// "load" only loads the file (p11-kit's proxy does nothing more when it is loaded).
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

int Probe(const char* path) {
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
    if (argc == 3 && std::strcmp(argv[1], "probe") == 0) return Probe(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "load") == 0) {
        if (Load(argv[2]) == nullptr) return 2;
        Line("ok");
        return 0;
    }
    std::fputs("usage: certrefresh-module-probe probe MODULE | load MODULE\n", stderr);
    return 64;
}
