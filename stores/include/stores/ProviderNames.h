#pragma once

#include <string>
#include <vector>

// Names of the key providers the personal store reports.

// Software providers of the Windows personal store.
inline constexpr const char* kMsEnhancedProvider = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr const char* kMsStrongProvider = "Microsoft Strong Cryptographic Provider";
inline constexpr const char* kMsEnhancedRsaAesProvider =
    "Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr const char* kMsEnhancedRsaAesProviderPrototype =
    "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
// The provider of the personal-store copies of smart-card certificates on Windows.
inline constexpr const char* kMsSmartCardProvider = "Microsoft Base Smart Card Crypto Provider";

// The software token of an NSS database, in normal and in FIPS mode.
inline constexpr const char* kNssSoftwareToken = "NSS Certificate DB";
inline constexpr const char* kNssFipsSoftwareToken = "NSS FIPS 140-2 Certificate DB";

// The AES-capable provider: its current name, or the " (Prototype)" name before Vista.
std::string AesProviderName(bool vistaOrLater);

// The three software providers whose keys the Windows personal store accepts.
std::vector<std::string> WindowsSoftwareProviderNames(bool vistaOrLater);

// The two software token names of an NSS database.
std::vector<std::string> NssSoftwareProviderNames();
