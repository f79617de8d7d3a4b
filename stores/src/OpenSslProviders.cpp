#include "stores/OpenSslProviders.h"

namespace {
// Loading a provider by name switches off the library's implicit default provider.
// Activating that one first keeps it available after this object has unloaded its
// providers, so OpenSSL still works for whatever runs later in the same process.
OSSL_PROVIDER* ActivateImplicitDefaultThenLoad(const char* name) {
    OSSL_PROVIDER_available(nullptr, "default");
    return OSSL_PROVIDER_load(nullptr, name);
}
}  // namespace

OpenSslProviders::OpenSslProviders()
    : legacy_(ActivateImplicitDefaultThenLoad("legacy")),
      default_(OSSL_PROVIDER_load(nullptr, "default")) {}

OpenSslProviders::~OpenSslProviders() {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
}
