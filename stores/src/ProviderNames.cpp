/*
 * Lists the NSS software token names, the FIPS one second.
 */
#include "stores/ProviderNames.h"

std::vector<std::string> NssSoftwareProviderNames() {
    return {kNssSoftwareToken, kNssFipsSoftwareToken};
}
