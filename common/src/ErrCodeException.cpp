/*
 * Gives numeric error codes a fixed English text and carries them in an exception that logs itself
 * when it is first constructed. The code and a lazily built message sit in a heap object that each
 * exception owns alone, so copies share no state.
 */
#include "common/ErrCodeException.h"

#include <ostream>

#include "common/Logger.h"

namespace VtrCommon {

// Codes without a case, such as 12 and 13, fall through to the unknown text.
const char* ErrCodeText(int code) {
    switch (code) {
        case 0: return "OK";
        case 1: return "Internal error";
        case 2: return "Not implemented";
        case 3: return "Out of memory";
        case 4: return "Bad argument(s)";
        case 5: return "File read error";
        case 6: return "File write error";
        case 7: return "Format error";
        case 8: return "Algorithm error";
        case 9: return "Canceled";
        case 10: return "Value overflow";
        case 11: return "Invalid operation";
        case 14: return "The Uri is wrong";
        default: return "Unknown error";
    }
}

ErrCodeException::ErrCodeException(int code)
    : impl_(std::make_unique<ErrCodeExceptionImpl>(code)) {
    VtrLogger::GetLogger()->error("src\\ErrCodeException", 14)
        << "Error occured; " << ErrCodeText(code) << std::endl;
}

// Makes a deep copy and writes no log line, so an error is logged once however often it is copied.
ErrCodeException::ErrCodeException(const ErrCodeException& other)
    : std::exception(other), impl_(std::make_unique<ErrCodeExceptionImpl>(*other.impl_)) {}

ErrCodeException& ErrCodeException::operator=(const ErrCodeException& other) {
    if (this != &other) {
        impl_->code_ = other.impl_->code_;
        impl_->message_ = other.impl_->message_;
    }
    return *this;
}

ErrCodeException::~ErrCodeException() = default;

// The message is built on the first call and kept in the object, so the returned pointer is good
// only until the exception is destroyed or assigned to. Code 5 gives "Error code: 5."
const char* ErrCodeException::what() const noexcept {
    if (impl_->message_.empty()) {
        impl_->message_ = "Error code: " + std::to_string(impl_->code_) + ".";
    }
    return impl_->message_.c_str();
}

const char* ErrCodeException::errorText() const { return ErrCodeText(impl_->code_); }

}  // namespace VtrCommon
