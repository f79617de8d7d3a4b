#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <optional>

// Key derivation for a PKCS#12 file's MAC and encryption runs as many rounds as the file
// says. Files from Windows, OpenSSL and NSS use 2,000 to 600,000; a crafted file with
// billions would hold the program for minutes per password tried. Counts above this limit
// are refused before any key is derived.
inline constexpr std::uint64_t kMaxPkcs12Iterations = 10'000'000;

// The iteration count of a password-based encryption algorithm (PKCS#5 v1 and PKCS#12
// schemes, PBES2 with PBKDF2; for scrypt the cost N times the parallelisation p). Nothing
// for an algorithm without one or with parameters that do not decode (it fails later on
// its own). A count too large for 64 bits reads as the largest value.
std::optional<std::uint64_t> PbeIterationCount(const X509_ALGOR* algorithm);

// The MAC's iteration count (1 when the file leaves it out); nothing without a MAC.
std::optional<std::uint64_t> MacIterationCount(const PKCS12* container);

// The first count above kMaxPkcs12Iterations among those readable without the password:
// the MAC's, each encrypted safe's and each shrouded key bag's in a safe that is not
// encrypted. Key bags inside encrypted safes are checked when the safe has been decrypted.
// Nothing when every count is within the limit.
std::optional<std::uint64_t> ExcessivePkcs12IterationCount(PKCS12* container);

inline bool IsExcessiveIterationCount(std::optional<std::uint64_t> count) {
    return count && *count > kMaxPkcs12Iterations;
}
