#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "fault/FaultModule.h"

// Keeps the fault-injecting module loaded for a test and hands out its control object.
// The layer under test loads the same file again; both share one module state.
class FaultModuleHandle {
  public:
    explicit FaultModuleHandle(std::string path = CERTREFRESH_FAULT_MODULE)
        : path_(std::move(path)) {
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        auto* getControl =
            reinterpret_cast<fault::Control* (*)()>(dlsym(handle_, "FaultModuleControl"));
        if (getControl == nullptr) throw std::runtime_error("no FaultModuleControl export");
        control_ = getControl();
        control_->Reset();
    }
    ~FaultModuleHandle() { Close(); }
    FaultModuleHandle(const FaultModuleHandle&) = delete;
    FaultModuleHandle& operator=(const FaultModuleHandle&) = delete;

    fault::Control* operator->() const { return control_; }
    fault::Control& control() const { return *control_; }
    const std::string& path() const { return path_; }

    // Drops this handle; the module unloads (and forgets its state) when nobody else
    // holds it.
    void Close() {
        if (handle_ == nullptr) return;
        dlclose(handle_);
        handle_ = nullptr;
        control_ = nullptr;
    }

    // Whether the library at `path` is loaded in this process right now.
    static bool IsLoaded(const std::string& path) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (handle == nullptr) return false;
        dlclose(handle);
        return true;
    }

  private:
    std::string path_;
    void* handle_ = nullptr;
    fault::Control* control_ = nullptr;
};
