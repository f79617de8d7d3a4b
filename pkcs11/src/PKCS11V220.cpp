/*
 * Binds a loaded library to its Cryptoki function list and hands it to a module object that clones
 * share. Construction goes in order: find C_GetFunctionList, call it, share the module, initialize
 * it, store its identification. functions_ is set only after sharing has worked, so a null there
 * marks a failure in one of the earlier steps.
 */
#include "pkcs11/PKCS11V220.h"

#include <new>

#include "pkcs11/Pkcs11Log.h"

namespace {

// The loader's own description right after the error event, so the reader sees why.
void LogLoaderDetail(const DynamicLibraryError& error) {
    if (!error.text.empty()) LogPkcs11Info("%s", error.text.c_str());
}

}  // namespace

std::unique_ptr<PKCS11V220> CreatePKCS11(std::unique_ptr<DynamicLibrary> module) {
    // Null means the object could not be allocated; a library that cannot be bound still gives an
    // object, whose IsLoaded is false.
    return std::unique_ptr<PKCS11V220>(new (std::nothrow) PKCS11V220(std::move(module)));
}

PKCS11V220::PKCS11V220(std::unique_ptr<DynamicLibrary> module) : unbound_(std::move(module)) {
    if (!unbound_) {
        LogPkcs11Error("No module!");
        return;
    }
    DynamicLibraryError error;
    void* address = unbound_->FindSymbol("C_GetFunctionList", &error);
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
    module_ = Pkcs11Module::Share(std::move(unbound_), functions);
    if (!module_) return;
    functions_ = functions;
    Initialize();
}

PKCS11V220::PKCS11V220(CloneTag, std::shared_ptr<Pkcs11Module> module)
    : module_(std::move(module)), borrowed_(true) {
    if (module_) functions_ = module_->Functions();
}

PKCS11V220::~PKCS11V220() {
    if (functions_ == nullptr) {
        LogPkcs11Error("NO FUNCTIONLIST POINTER");
        // Without a function list nothing was initialized; the module stays loaded.
        if (unbound_) unbound_->Keep();
        return;
    }
    // The shared module finalizes and unloads the library when its last user goes.
}

bool PKCS11V220::CheckFunctionList() const {
    if (functions_ != nullptr) return true;
    LogPkcs11Error("NO FUNCTIONLIST POINTER");
    return false;
}

void PKCS11V220::Initialize() {
    // A failed initialization leaves functions_ set, so IsLoaded still answers true; IsInitialized
    // asks the module itself.
    if (module_->Initialize() != CKR_OK) return;
    CK_INFO info{};
    if (module_->GetInfo(info)) StoreIdentification(info);
}

bool PKCS11V220::IsLoaded() const {
    return functions_ != nullptr;
}

std::unique_ptr<PKCS11Base> PKCS11V220::Clone() {
    // Cloning an object that never got a module gives a clone that is not loaded either.
    return std::unique_ptr<PKCS11Base>(new (std::nothrow) PKCS11V220(CloneTag{}, module_));
}

CK_FUNCTION_LIST* PKCS11V220::GetFunctionList() const {
    return functions_;
}

void PKCS11V220::Reinitialize() {
    if (!CheckFunctionList()) return;
    // A clone uses a module that others use too, so it must not finalize it under them.
    if (borrowed_) return;
    if (!module_->Finalize()) return;
    Initialize();
}

bool PKCS11V220::IsInitialized() const {
    return module_ && module_->IsInitialized();
}
