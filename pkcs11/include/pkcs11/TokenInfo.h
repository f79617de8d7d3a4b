#pragma once

#include <string>

#include "pkcs11/Cryptoki.h"

// What the module says about the token in the selected slot (C_GetTokenInfo), texts
// trimmed of their trailing blanks. The session counts and the token clock are not kept.
struct TokenInfo {
    bool randomNumberGenerator = false;        // CKF_RNG
    bool writeProtected = false;               // CKF_WRITE_PROTECTED
    bool loginRequired = false;                // CKF_LOGIN_REQUIRED
    bool userPinInitialized = false;           // CKF_USER_PIN_INITIALIZED
    bool protectedAuthenticationPath = false;  // CKF_PROTECTED_AUTHENTICATION_PATH
    bool userPinCountLow = false;
    bool userPinFinalTry = false;
    bool userPinLocked = false;
    bool userPinToBeChanged = false;
    bool soPinCountLow = false;
    bool soPinFinalTry = false;
    bool soPinLocked = false;
    bool soPinToBeChanged = false;
    std::string label;         // at most 32 characters
    std::string manufacturer;  // at most 32 characters
    std::string model;         // at most 16 characters
    std::string serialNumber;  // at most 16 characters
    CK_FLAGS flags = 0;
    CK_ULONG totalPublicMemory = 0;
    CK_ULONG freePublicMemory = 0;
    CK_ULONG totalPrivateMemory = 0;
    CK_ULONG freePrivateMemory = 0;
    CK_ULONG maxPinLength = 0;
    CK_ULONG minPinLength = 0;
    CK_VERSION hardwareVersion{};
    CK_VERSION firmwareVersion{};
};
