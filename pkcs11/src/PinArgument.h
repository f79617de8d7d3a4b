#pragma once

#include "pkcs11/PKCS11Base.h"

// A PIN as Cryptoki's pointer and length: no PIN is a null pointer with length 0.
struct PinArgument {
    explicit PinArgument(PinBytes pin)
        : bytes(pin ? reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data())) : nullptr),
          length(pin ? pin->size() : 0) {}

    CK_UTF8CHAR* bytes;
    CK_ULONG length;
};
