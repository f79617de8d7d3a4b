#pragma once

// Where the certificates to renew live: the positions of the store choice.
enum class StoreChoice {
    WindowsPersonalStore = 0,  // the personal certificate store (NSS on Linux)
    PfxFile = 1,               // a PFX/P12 (PKCS#12) file
    DotNetCard = 2,            // the smart card reached through its PKCS#11 module
};

// The choice for a non-negative position; positions other than 1 and 2 mean the personal
// store.
StoreChoice StoreChoiceFromPosition(int position);
