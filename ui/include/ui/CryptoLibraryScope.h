#pragma once

#include <memory>

class OpenSslProviders;

// Sets up the cryptographic library for the application's lifetime: error texts, ciphers
// and digests, and the default and legacy providers (older PKCS#12 files need the latter)
// at construction; the providers and the current thread's library state are released at
// destruction. The library's global clean-up runs when the process exits.
class CryptoLibraryScope {
  public:
    CryptoLibraryScope();
    ~CryptoLibraryScope();
    CryptoLibraryScope(const CryptoLibraryScope&) = delete;
    CryptoLibraryScope& operator=(const CryptoLibraryScope&) = delete;

    // True when both providers could be loaded.
    bool ProvidersLoaded() const;

  private:
    std::unique_ptr<OpenSslProviders> providers_;
};
