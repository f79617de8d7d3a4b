#pragma once

#include <exception>
#include <memory>
#include <string>

namespace VtrCommon {

// Codes of the common library; see ErrCodeException::errorText for their texts.
enum ErrCode : int {
    kErrOk = 0,
    kErrInternal = 1,
    kErrNotImplemented = 2,
    kErrOutOfMemory = 3,
    kErrBadArguments = 4,
    kErrFileRead = 5,
    kErrFileWrite = 6,
    kErrFormat = 7,
    kErrAlgorithm = 8,
    kErrCanceled = 9,
    kErrValueOverflow = 10,
    kErrInvalidOperation = 11,
    kErrWrongUri = 14,
};

// The text of an error code ("Unknown error" for codes outside the table).
const char* ErrCodeText(int code);

class ErrCodeExceptionImpl {
public:
    explicit ErrCodeExceptionImpl(int code) : code_(code) {}
    virtual ~ErrCodeExceptionImpl() = default;

    int code_;
    std::string message_;  // filled by what() on first use
};

class ErrCodeException : public std::exception {
public:
    explicit ErrCodeException(int code);
    ErrCodeException(const ErrCodeException& other);
    ErrCodeException& operator=(const ErrCodeException& other);
    ~ErrCodeException() override;

    const char* what() const noexcept override;
    virtual const char* errorText() const;
    int code() const { return impl_->code_; }

private:
    std::unique_ptr<ErrCodeExceptionImpl> impl_;
};

}  // namespace VtrCommon
