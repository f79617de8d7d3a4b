/*
 * Hands the personal store calls on to the NSS store; the reading variant asks for ReadOnly
 * access.
 */
#include "stores/PersonalStore.h"

#include "stores/NssPersonalStore.h"

PersonalStorePtr OpenPersonalStore(long& error) {
    return OpenNssPersonalStore(error);
}

PersonalStorePtr OpenPersonalStoreForReading(long& error) {
    return OpenNssPersonalStore(error, NssAccess::ReadOnly);
}

std::string PersonalStoreLocation() {
    return DefaultNssFolder();
}
