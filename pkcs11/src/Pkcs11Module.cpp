/*
 * Shares one module object among all users of the same Cryptoki function list and ties the
 * library's initialization and unloading to that object's life. Share finds or creates the object
 * through a registry of weak references, so the registry itself keeps no module alive. Initialize
 * records whether this object or other code in the process initialized the library, and both
 * Finalize and the destructor call C_Finalize only in the first case. State and cached library
 * details are guarded by the object's mutex, the registry by its own.
 */
#include "pkcs11/Pkcs11Module.h"

#include <map>
#include <new>

#include "pkcs11/Pkcs11Log.h"
#include "platform/SignalStateGuard.h"

namespace {

// The live modules by function list: a library has exactly one function list.
struct ModuleRegistry {
    std::mutex mutex;
    std::map<CK_FUNCTION_LIST*, std::weak_ptr<Pkcs11Module>> modules;
};

ModuleRegistry& Registry() {
    static ModuleRegistry* registry = new ModuleRegistry;  // outlives every module
    return *registry;
}

}  // namespace

std::shared_ptr<Pkcs11Module> Pkcs11Module::Share(std::unique_ptr<DynamicLibrary> library,
                                                  CK_FUNCTION_LIST* functions) {
    ModuleRegistry& registry = Registry();
    const std::lock_guard lock(registry.mutex);
    auto found = registry.modules.find(functions);
    if (found != registry.modules.end()) {
        if (std::shared_ptr<Pkcs11Module> shared = found->second.lock()) {
            // Our own handle only counts the library once more; the shared module holds it.
            return shared;
        }
        // The last owner is gone but its destructor has not removed the entry yet, so the way is
        // cleared for a new module.
        registry.modules.erase(found);
    }
    std::shared_ptr<Pkcs11Module> module(new (std::nothrow)
                                             Pkcs11Module(std::move(library), functions));
    if (!module) return nullptr;
    registry.modules[functions] = module;
    return module;
}

// The registry lock is released before the module is finalized and unloaded, so calls into the
// library do not hold up Share. Finalizing must come before Unload, because functions_ points into
// the library.
Pkcs11Module::~Pkcs11Module() {
    {
        ModuleRegistry& registry = Registry();
        const std::lock_guard lock(registry.mutex);
        auto found = registry.modules.find(functions_);
        // A newer module over the same list may have taken the entry after this one expired.
        if (found != registry.modules.end() && found->second.expired()) {
            registry.modules.erase(found);
        }
    }
    if (initialized_ && finalizeAtEnd_) {
        const CK_RV rv = functions_->C_Finalize(nullptr);
        if (rv != CKR_OK) LogPkcs11Error("FINALIZE ERROR! Error code: %08lx", rv);
    }
    if (library_) {
        DynamicLibraryError error;
        if (!library_->Unload(&error)) {
            LogPkcs11Error("Free Library ERROR! Error code: %08x",
                           static_cast<unsigned>(error.errorCode));
            if (!error.text.empty()) LogPkcs11Info("%s", error.text.c_str());
        }
    }
}

// Repeated calls succeed without reaching the module again. Failing to read the library details is
// no error either: the result is still CKR_OK, and GetInfo then returns false.
CK_RV Pkcs11Module::Initialize() {
    const std::lock_guard lock(mutex_);
    if (initialized_) return CKR_OK;
    CK_RV rv = CKR_OK;
    {
        // The module may change how the process takes signals; the program's own stays.
        const SignalStateGuard signals;
        rv = functions_->C_Initialize(nullptr);
    }
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        // Another part of the process uses the library too: its state is shared, and
        // finalizing it is theirs.
        LogPkcs11Info("The PKCS#11 module was initialized already in this process");
        initialized_ = true;
        finalizeAtEnd_ = false;
    } else if (rv != CKR_OK) {
        LogPkcs11Error("INITIALIZE ERROR! Error code: %08lx", rv);
        return rv;
    } else {
        initialized_ = true;
        finalizeAtEnd_ = true;
    }
    CK_INFO info{};
    hasInfo_ = functions_->C_GetInfo(&info) == CKR_OK;
    if (!hasInfo_) return CKR_OK;
    info_ = info;
    // The text fields have no terminating NUL, so the precision limits each read to the field's
    // size. The Cryptoki minor version is padded to two digits: 2 and 1 print as 2.01, 2 and 10 as
    // 2.10.
    LogPkcs11Info(
        "Manufacturer ID: %.*s, library description: %.*s, library version: %d.%d, cryptoki "
        "version: %d.%02d",
        static_cast<int>(sizeof info.manufacturerID),
        reinterpret_cast<const char*>(info.manufacturerID),
        static_cast<int>(sizeof info.libraryDescription),
        reinterpret_cast<const char*>(info.libraryDescription), info.libraryVersion.major,
        info.libraryVersion.minor, info.cryptokiVersion.major, info.cryptokiVersion.minor);
    return CKR_OK;
}

// If C_Finalize fails, the object stays initialized and the call can be repeated. When other code
// initialized the library, only this object's state is reset, and the library keeps running.
bool Pkcs11Module::Finalize() {
    const std::lock_guard lock(mutex_);
    if (!initialized_) return true;
    if (finalizeAtEnd_) {
        const CK_RV rv = functions_->C_Finalize(nullptr);
        if (rv != CKR_OK) {
            LogPkcs11Error("FINALIZE ERROR! Error code: %08lx", rv);
            return false;
        }
    }
    initialized_ = false;
    hasInfo_ = false;
    return true;
}

bool Pkcs11Module::IsInitialized() const {
    const std::lock_guard lock(mutex_);
    return initialized_;
}

bool Pkcs11Module::GetInfo(CK_INFO& info) const {
    const std::lock_guard lock(mutex_);
    if (!hasInfo_) return false;
    info = info_;
    return true;
}
