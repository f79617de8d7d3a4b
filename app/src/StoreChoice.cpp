/*
 * Maps 1 to the PKCS#12 file, 2 to the token, and any other number to the NSS database.
 */
#include "app/StoreChoice.h"

StoreChoice StoreChoiceFromPosition(int position) {
    switch (position) {
        case 1:
            return StoreChoice::PfxFile;
        case 2:
            return StoreChoice::Token;
        default:
            return StoreChoice::NssDatabase;
    }
}
