#include "stores/ProviderNames.h"

std::string AesProviderName(bool vistaOrLater) {
    return vistaOrLater ? kMsEnhancedRsaAesProvider : kMsEnhancedRsaAesProviderPrototype;
}

std::vector<std::string> WindowsSoftwareProviderNames(bool vistaOrLater) {
    return {kMsEnhancedProvider, kMsStrongProvider, AesProviderName(vistaOrLater)};
}

std::vector<std::string> NssSoftwareProviderNames() {
    return {kNssSoftwareToken, kNssFipsSoftwareToken};
}
