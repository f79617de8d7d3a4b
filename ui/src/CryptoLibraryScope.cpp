/*
 * Sets up libcrypto's strings and algorithms before creating the provider object, and on
 * destruction drops that object before releasing the OpenSSL state of the thread that runs the
 * destructor.
 */
#include "ui/CryptoLibraryScope.h"

#include <openssl/crypto.h>

#include "stores/OpenSslProviders.h"

CryptoLibraryScope::CryptoLibraryScope() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    providers_ = std::make_unique<OpenSslProviders>();
}

CryptoLibraryScope::~CryptoLibraryScope() {
    providers_.reset();
    OPENSSL_thread_stop();
}

bool CryptoLibraryScope::ProvidersLoaded() const {
    return providers_ != nullptr && providers_->Loaded();
}
