/*
 * Copies a module's CK_INFO into the object's own fields and resets them again; both texts keep
 * their full fixed width, blank padding included, because CK_INFO's character arrays have no
 * terminating zero.
 */
#include "pkcs11/PKCS11Base.h"

PKCS11Base::~PKCS11Base() = default;

void PKCS11Base::StoreIdentification(const CK_INFO& info) {
    cryptokiVersion_ = info.cryptokiVersion;
    manufacturerId_.assign(reinterpret_cast<const char*>(info.manufacturerID),
                           sizeof info.manufacturerID);
    libraryFlags_ = info.flags;
    libraryDescription_.assign(reinterpret_cast<const char*>(info.libraryDescription),
                               sizeof info.libraryDescription);
    libraryVersion_ = info.libraryVersion;
}

void PKCS11Base::ClearIdentification() {
    cryptokiVersion_ = {};
    manufacturerId_.clear();
    libraryFlags_ = 0;
    libraryDescription_.clear();
    libraryVersion_ = {};
}
