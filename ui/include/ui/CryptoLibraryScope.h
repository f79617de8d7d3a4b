#pragma once

// Sets up the cryptographic library for the application's lifetime: error texts, ciphers
// and digests at construction; the current thread's library state is released at
// destruction. The library's global clean-up runs when the process exits.
class CryptoLibraryScope {
  public:
    CryptoLibraryScope();
    ~CryptoLibraryScope();
    CryptoLibraryScope(const CryptoLibraryScope&) = delete;
    CryptoLibraryScope& operator=(const CryptoLibraryScope&) = delete;
};
