#pragma once

// Where the certificates to renew live: the positions of the store choice.
enum class StoreChoice {
    NssDatabase = 0,  // the personal certificate store: an NSS database of the user's programs
    PfxFile = 1,      // a PFX/P12 (PKCS#12) file
    Token = 2,        // a smart card or token reached through its PKCS#11 module
};

// The choice for a non-negative position; positions other than 1 and 2 mean the personal
// store.
StoreChoice StoreChoiceFromPosition(int position);
