#pragma once

// Attribute values as a module expects them in a template: CK_BBOOL and CK_ULONG in the
// machine's own byte order and size.
#include <cstring>

#include "pkcs11/Cryptoki.h"

inline ByteString BoolBytes(bool value) {
    return ByteString{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)};
}

inline ByteString UlongBytes(CK_ULONG value) {
    ByteString bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}
