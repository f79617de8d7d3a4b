#include "stores/PersonalStore.h"

#include "stores/NssPersonalStore.h"

PersonalStorePtr OpenPersonalStore(long& error) {
    return OpenNssPersonalStore(error);
}
