#pragma once

#include <memory>
#include <utility>

// An owning pointer whose release function is chosen where the object is handed over, so
// that the holder can be declared, moved and destroyed where T is only forward-declared
// (the run holds the card module and token content without depending on their headers).
template <typename T>
struct ErasedRelease {
    void (*release)(T*) = nullptr;
    void operator()(T* object) const {
        if (release != nullptr) release(object);
    }
};

template <typename T>
using RunOwned = std::unique_ptr<T, ErasedRelease<T>>;

// Takes over `object`; it is deleted as the type it was created as.
template <typename T, typename U>
RunOwned<T> MakeRunOwned(std::unique_ptr<U> object) {
    return RunOwned<T>(object.release(),
                       ErasedRelease<T>{[](T* held) { delete static_cast<U*>(held); }});
}

// A held resource of any type: a session or login guard, released with the run.
using RunResource = RunOwned<void>;

template <typename U>
RunResource MakeRunResource(std::unique_ptr<U> object) {
    return MakeRunOwned<void>(std::move(object));
}
