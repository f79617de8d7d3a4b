#pragma once

#include <string>

// What the module says about the selected slot (C_GetSlotInfo), texts trimmed of their
// trailing blanks.
struct SlotInfo {
    std::string description;     // slotDescription, at most 64 characters
    std::string manufacturerId;  // manufacturerID, at most 32 characters
    bool tokenPresent = false;   // CKF_TOKEN_PRESENT
};
