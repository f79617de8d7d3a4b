/*
 * Wraps a dlopen handle: Load opens the library, FindSymbol looks up addresses in it, and Unload
 * or the destructor closes it, while Keep gives the handle up so that the library stays loaded. A
 * null handle_ means that the object has nothing left to close. Callers that pass an error record
 * get the reason for a failure.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <cerrno>

namespace {

// dlerror() describes the last failure once; later calls return null.
DynamicLibraryError CaptureError(int errorCode) {
    DynamicLibraryError error;
    error.errorCode = errorCode;
    if (const char* text = dlerror(); text != nullptr) error.text = text;
    return error;
}

}  // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::Load(const std::string& path,
                                                     DynamicLibraryError* error) {
    dlerror();
    errno = 0;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Saved first, because the calls in CaptureError may change errno.
        const int errorCode = errno;
        if (error != nullptr) *error = CaptureError(errorCode);
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle, path));
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

void* DynamicLibrary::FindSymbol(const char* name, DynamicLibraryError* error) const {
    if (handle_ == nullptr) {
        if (error != nullptr) *error = DynamicLibraryError{EBADF, "library not loaded"};
        return nullptr;
    }
    dlerror();
    errno = 0;
    void* address = dlsym(handle_, name);
    if (address == nullptr) {
        const int errorCode = errno;
        if (error != nullptr) *error = CaptureError(errorCode);
    }
    return address;
}

bool DynamicLibrary::Unload(DynamicLibraryError* error) {
    if (handle_ == nullptr) return true;
    void* handle = handle_;
    // Cleared before dlclose, so neither a second Unload nor the destructor closes the handle
    // again, even after a failure.
    handle_ = nullptr;
    dlerror();
    errno = 0;
    if (dlclose(handle) != 0) {
        const int errorCode = errno;
        if (error != nullptr) *error = CaptureError(errorCode);
        return false;
    }
    return true;
}

void DynamicLibrary::Keep() {
    handle_ = nullptr;
}
