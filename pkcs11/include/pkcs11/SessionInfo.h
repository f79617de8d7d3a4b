#pragma once

#include "pkcs11/Cryptoki.h"

// What the module says about the open session (C_GetSessionInfo).
struct SessionInfo {
    // Any state outside CKS_RO_PUBLIC_SESSION..CKS_RW_SO_FUNCTIONS (0 to 4) is stored as this.
    static constexpr CK_STATE kUnknownState = 5;

    CK_SLOT_ID slot = 0;
    CK_STATE state = 0;  // 0 to 5
    CK_FLAGS flags = 0;
    CK_ULONG deviceError = 0;
    bool readWrite = false;  // CKF_RW_SESSION
    bool serial = false;     // CKF_SERIAL_SESSION
};
