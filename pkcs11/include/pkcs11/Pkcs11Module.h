#pragma once

#include <memory>
#include <mutex>

#include "pkcs11/Cryptoki.h"
#include "platform/DynamicLibrary.h"

// One Cryptoki library, bound and initialized once for the whole process. Cryptoki keeps
// its state per library, not per caller: a second C_Initialize answers
// CKR_CRYPTOKI_ALREADY_INITIALIZED and one caller's C_Finalize ends every other caller's
// sessions. So every object over the same library shares this one (Share), the last one
// to go finalizes it, and a library that someone else in the process initialized first is
// used as it is and left for them to finalize.
class Pkcs11Module {
  public:
    // The module bound to `functions` (obtained from `library`'s C_GetFunctionList): the
    // one already shared in the process when there is one (`library` is then only dropped;
    // the shared module holds the library loaded), otherwise a new one over `library`,
    // not yet initialized.
    static std::shared_ptr<Pkcs11Module> Share(std::unique_ptr<DynamicLibrary> library,
                                               CK_FUNCTION_LIST* functions);

    // Finalizes (when this module initialized the library) and unloads, with the events of
    // the binding layer.
    ~Pkcs11Module();
    Pkcs11Module(const Pkcs11Module&) = delete;
    Pkcs11Module& operator=(const Pkcs11Module&) = delete;

    CK_FUNCTION_LIST* Functions() const { return functions_; }

    // C_Initialize (the program's signal handling kept), then C_GetInfo; the events of the
    // binding layer. Does nothing when the library is initialized already. Returns the
    // module's answer: CKR_OK also for a library initialized by someone else before.
    CK_RV Initialize();
    // C_Finalize when this module initialized the library; false (with the event) when the
    // module refused, and the library stays initialized.
    bool Finalize();

    bool IsInitialized() const;
    // What C_GetInfo said at the last initialization; false when it was not answered.
    bool GetInfo(CK_INFO& info) const;

  private:
    Pkcs11Module(std::unique_ptr<DynamicLibrary> library, CK_FUNCTION_LIST* functions)
        : library_(std::move(library)), functions_(functions) {}

    std::unique_ptr<DynamicLibrary> library_;
    CK_FUNCTION_LIST* functions_ = nullptr;  // the library's own, never freed here
    mutable std::mutex mutex_;
    bool initialized_ = false;
    // False for a library that was initialized by another part of the process: that part
    // finalizes it.
    bool finalizeAtEnd_ = false;
    bool hasInfo_ = false;
    CK_INFO info_{};
};
