#pragma once

#include <memory>
#include <string>

// Why a dynamic-library call failed: the errno value right after the call and the
// loader's own description (dlerror), which usually names the file or symbol.
struct DynamicLibraryError {
    int errorCode = 0;
    std::string text;
};

// A shared library loaded with dlopen(RTLD_NOW | RTLD_LOCAL). The library is unloaded when
// the object is destroyed, unless it was unloaded before or deliberately kept (Keep).
class DynamicLibrary {
  public:
    // Loads the library at `path` (a bare name is searched the loader's way). Null on
    // failure, with the reason in `error` when given.
    static std::unique_ptr<DynamicLibrary> Load(const std::string& path,
                                                DynamicLibraryError* error = nullptr);

    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The address of an exported symbol, or null with the reason in `error`.
    void* FindSymbol(const char* name, DynamicLibraryError* error = nullptr) const;

    // Unloads now. False (with the reason) when dlclose refused; the handle is dropped
    // either way so that it is never closed twice.
    bool Unload(DynamicLibraryError* error = nullptr);

    // Leaves the library loaded for the rest of the process: the handle is forgotten
    // without dlclose.
    void Keep();

    bool IsLoaded() const { return handle_ != nullptr; }
    const std::string& Path() const { return path_; }

  private:
    DynamicLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

    void* handle_ = nullptr;
    std::string path_;
};
