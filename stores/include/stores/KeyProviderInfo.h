#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The key-provider record kept with a certificate of the personal store: which key
// container, in which provider, holds the certificate's private key.
struct KeyProviderParameter {
    uint32_t parameter = 0;
    std::vector<unsigned char> data;
    uint32_t flags = 0;
};

struct KeyProviderInfo {
    std::string containerName;  // UTF-8
    std::string providerName;   // UTF-8
    uint32_t providerType = 0;
    uint32_t flags = 0;
    std::vector<KeyProviderParameter> parameters;
    uint32_t keySpec = 0;

    bool operator==(const KeyProviderInfo&) const = default;
};

inline bool operator==(const KeyProviderParameter& a, const KeyProviderParameter& b) {
    return a.parameter == b.parameter && a.data == b.data && a.flags == b.flags;
}

// Provider types and key specifications with a fixed meaning.
inline constexpr uint32_t kProvRsaFull = 1;
inline constexpr uint32_t kProvRsaAes = 24;
inline constexpr uint32_t kAtKeyExchange = 1;
inline constexpr uint32_t kAtSignature = 2;
