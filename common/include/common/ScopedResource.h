#pragma once

#include "common/ErrCodeException.h"

namespace VtrCommon {

// Holds a pointer together with the function that releases it, for C library objects
// that must be freed on every path.
template <typename T>
class ScopedResource {
public:
    using ReleaseFunction = void (*)(T*);

    ScopedResource() = default;
    ScopedResource(ReleaseFunction release, T* resource) : release_(release), resource_(resource) {}
    ScopedResource(const ScopedResource&) = delete;
    ScopedResource& operator=(const ScopedResource&) = delete;

    // A held resource without a release function is a programming error.
    ~ScopedResource() noexcept(false) {
        if (resource_ != nullptr) {
            if (release_ == nullptr) throw ErrCodeException(kErrInternal);
            release_(resource_);
        }
    }

    void reset(T* resource = nullptr) {
        if (resource_ != nullptr && resource_ != resource) {
            if (release_ == nullptr) throw ErrCodeException(kErrInternal);
            release_(resource_);
        }
        resource_ = resource;
    }

    T* get() const { return resource_; }

    T* take() {
        T* resource = resource_;
        resource_ = nullptr;
        return resource;
    }

private:
    ReleaseFunction release_ = nullptr;
    T* resource_ = nullptr;
};

}  // namespace VtrCommon
