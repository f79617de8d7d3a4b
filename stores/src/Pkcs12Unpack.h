#pragma once

#include <openssl/pkcs12.h>

#include "stores/Pkcs12File.h"

// Reads a container by unpacking its safes, decrypting encrypted safes and shrouded key
// bags with the password bytes: the way to read a file without an integrity MAC. False
// when some encrypted part does not decrypt or decode. `content` receives what the
// library's parser would return: the first key, its certificate and the other
// certificates in file order with their friendly names and local key identifiers.
// An encryption that asks for more than kMaxPkcs12Iterations rounds is not attempted:
// false, with the count in `refusedIterations` when given.
bool UnpackPkcs12(PKCS12* container, const Pkcs12PasswordBytes& password, Pkcs12Content& content,
                  std::optional<std::uint64_t>* refusedIterations = nullptr);
