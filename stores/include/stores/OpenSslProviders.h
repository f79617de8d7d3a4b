#pragma once

#include <openssl/provider.h>

// Loads OpenSSL's "legacy" provider (RC2-40 and the other algorithms of older PKCS#12
// files) and the "default" provider (loading one provider explicitly disables the
// implicit default) for as long as the object lives. A front end creates one at start-up
// and keeps it until exit.
class OpenSslProviders {
  public:
    OpenSslProviders();
    ~OpenSslProviders();
    OpenSslProviders(const OpenSslProviders&) = delete;
    OpenSslProviders& operator=(const OpenSslProviders&) = delete;

    bool Loaded() const { return legacy_ != nullptr && default_ != nullptr; }

  private:
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
};
