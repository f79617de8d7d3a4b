#include "ui/CryptoLibraryScope.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "stores/OpenSslProviders.h"

CryptoLibraryScope::CryptoLibraryScope() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    // Loading a provider by name switches off the library's implicit default provider.
    // Activating that one first keeps it available after the scope has unloaded its
    // providers, so a later scope in the same process (tests) still finds its algorithms.
    OSSL_PROVIDER_available(nullptr, "default");
    providers_ = std::make_unique<OpenSslProviders>();
}

CryptoLibraryScope::~CryptoLibraryScope() {
    providers_.reset();
    OPENSSL_thread_stop();
}

bool CryptoLibraryScope::ProvidersLoaded() const {
    return providers_ != nullptr && providers_->Loaded();
}
