#pragma once

// The standard Cryptoki declarations (names as the PKCS #11 standard defines them).
#include <p11-kit/pkcs11.h>

#include <vector>

// A raw attribute value or other byte string delivered by a module.
using ByteString = std::vector<unsigned char>;
