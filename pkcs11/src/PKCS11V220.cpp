#include "pkcs11/PKCS11V220.h"

#include <new>

#include "pkcs11/Pkcs11Log.h"
#include "platform/SignalStateGuard.h"

namespace {

// The loader's own description right after the error event, so the reader sees why.
void LogLoaderDetail(const DynamicLibraryError& error) {
    if (!error.text.empty()) LogPkcs11Info("%s", error.text.c_str());
}

}  // namespace

std::unique_ptr<PKCS11V220> CreatePKCS11(std::unique_ptr<DynamicLibrary> module) {
    return std::unique_ptr<PKCS11V220>(new (std::nothrow) PKCS11V220(std::move(module)));
}

PKCS11V220::PKCS11V220(std::unique_ptr<DynamicLibrary> module) : module_(std::move(module)) {
    if (!module_) {
        LogPkcs11Error("No module!");
        return;
    }
    DynamicLibraryError error;
    void* address = module_->FindSymbol("C_GetFunctionList", &error);
    if (address == nullptr) {
        LogPkcs11Error("Get Procedure Address ERROR! Error code: %08x",
                       static_cast<unsigned>(error.errorCode));
        LogLoaderDetail(error);
        return;
    }
    const auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(address);
    CK_FUNCTION_LIST* functions = nullptr;
    CK_RV rv = getFunctionList(&functions);
    // A module that claims success without a list cannot be called either.
    if (rv == CKR_OK && functions == nullptr) rv = CKR_FUNCTION_FAILED;
    if (rv != CKR_OK) {
        LogPkcs11Error("Get Function List ERROR! Error code: %08lx", rv);
        return;
    }
    functions_ = functions;
    Initialize();
}

PKCS11V220::PKCS11V220(CloneTag, CK_FUNCTION_LIST* functions, bool initialized)
    : functions_(functions), initialized_(initialized), borrowed_(true) {}

PKCS11V220::~PKCS11V220() {
    if (functions_ == nullptr) {
        LogPkcs11Error("NO FUNCTIONLIST POINTER");
        // Without a function list nothing was initialized; the module stays loaded.
        if (module_) module_->Keep();
        return;
    }
    if (borrowed_) return;
    if (initialized_) {
        const CK_RV rv = functions_->C_Finalize(nullptr);
        if (rv != CKR_OK) LogPkcs11Error("FINALIZE ERROR! Error code: %08lx", rv);
    }
    if (module_) {
        DynamicLibraryError error;
        if (!module_->Unload(&error)) {
            LogPkcs11Error("Free Library ERROR! Error code: %08x",
                           static_cast<unsigned>(error.errorCode));
            LogLoaderDetail(error);
        }
    }
}

bool PKCS11V220::CheckFunctionList() const {
    if (functions_ != nullptr) return true;
    LogPkcs11Error("NO FUNCTIONLIST POINTER");
    return false;
}

void PKCS11V220::Initialize() {
    CK_RV rv = CKR_OK;
    {
        // The module may change how the process takes signals; the program's own stays.
        const SignalStateGuard signals;
        rv = functions_->C_Initialize(nullptr);
    }
    if (rv != CKR_OK) {
        LogPkcs11Error("INITIALIZE ERROR! Error code: %08lx", rv);
        return;
    }
    initialized_ = true;
    CK_INFO info{};
    rv = functions_->C_GetInfo(&info);
    if (rv != CKR_OK) return;
    LogPkcs11Info(
        "Manufacturer ID: %.*s, library description: %.*s, library version: %d.%d, cryptoki "
        "version: %d.%02d",
        static_cast<int>(sizeof info.manufacturerID),
        reinterpret_cast<const char*>(info.manufacturerID),
        static_cast<int>(sizeof info.libraryDescription),
        reinterpret_cast<const char*>(info.libraryDescription), info.libraryVersion.major,
        info.libraryVersion.minor, info.cryptokiVersion.major, info.cryptokiVersion.minor);
    StoreIdentification(info);
}

bool PKCS11V220::IsLoaded() const {
    return functions_ != nullptr;
}

std::unique_ptr<PKCS11Base> PKCS11V220::Clone() {
    return std::unique_ptr<PKCS11Base>(new (std::nothrow)
                                           PKCS11V220(CloneTag{}, functions_, initialized_));
}

CK_FUNCTION_LIST* PKCS11V220::GetFunctionList() const {
    return functions_;
}

void PKCS11V220::Reinitialize() {
    if (!CheckFunctionList()) return;
    if (borrowed_) return;
    if (initialized_) {
        const CK_RV rv = functions_->C_Finalize(nullptr);
        if (rv != CKR_OK) {
            LogPkcs11Error("FINALIZE ERROR! Error code: %08lx", rv);
            return;
        }
        initialized_ = false;
    }
    Initialize();
}

bool PKCS11V220::IsInitialized() const {
    return initialized_;
}
