#pragma once

#include <string>
#include <vector>

// Names under which an NSS database reports the token that holds a key.

// The software token of an NSS database, in normal and in FIPS mode.
inline constexpr const char* kNssSoftwareToken = "NSS Certificate DB";
inline constexpr const char* kNssFipsSoftwareToken = "NSS FIPS 140-2 Certificate DB";

// The two software token names of an NSS database.
std::vector<std::string> NssSoftwareProviderNames();
