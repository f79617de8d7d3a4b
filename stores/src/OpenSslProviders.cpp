#include "stores/OpenSslProviders.h"

OpenSslProviders::OpenSslProviders()
    : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")),
      default_(OSSL_PROVIDER_load(nullptr, "default")) {}

OpenSslProviders::~OpenSslProviders() {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
}
