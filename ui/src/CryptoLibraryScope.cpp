#include "ui/CryptoLibraryScope.h"

#include <openssl/crypto.h>

CryptoLibraryScope::CryptoLibraryScope() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
}

CryptoLibraryScope::~CryptoLibraryScope() {
    OPENSSL_thread_stop();
}
