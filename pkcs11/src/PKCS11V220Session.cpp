// Slots, tokens, sessions and login.
#include <new>

#include "ModuleText.h"
#include "PinArgument.h"
#include "pkcs11/PKCS11V220.h"
#include "pkcs11/Pkcs11Log.h"

namespace {

// True when at least one bit of flag is set, so a mask of several bits would mean any of them. The
// callers here pass single CKF_ bits.
bool HasFlag(CK_FLAGS flags, CK_FLAGS flag) {
    return (flags & flag) != 0;
}

}  // namespace

// Asks the module twice: a null buffer first yields the count, then a buffer of that size is
// filled. If more slots appear in between, the second call fails and the result is empty, so an
// empty list can mean failure as well as no slots.
std::vector<CK_SLOT_ID> PKCS11V220::GetSlotList(bool tokenPresent) {
    if (!CheckFunctionList()) return {};
    const CK_BBOOL present = tokenPresent ? CK_TRUE : CK_FALSE;
    CK_ULONG count = 0;
    if (functions_->C_GetSlotList(present, nullptr, &count) != CKR_OK) return {};
    std::vector<CK_SLOT_ID> slots;
    try {
        slots.resize(count);
    } catch (const std::exception&) {  // a count too large to allocate
        return {};
    }
    // count goes in as the room available and comes back as the slots written: with room for 4 and
    // 3 reported, the vector is trimmed to 3.
    if (functions_->C_GetSlotList(present, slots.data(), &count) != CKR_OK) return {};
    // The module may report fewer slots the second time, never more than the room.
    if (count < slots.size()) slots.resize(count);
    return slots;
}

// Only stores the id, without asking the module whether it exists. Later slot and token queries
// and C_OpenSession use it, while a session already open stays on the slot it was opened with.
void PKCS11V220::SelectSlot(CK_SLOT_ID slot) {
    slot_ = slot;
}

std::unique_ptr<SlotInfo> PKCS11V220::GetSlotInfo() {
    if (!CheckFunctionList()) return nullptr;
    CK_SLOT_INFO info{};
    const CK_RV rv = functions_->C_GetSlotInfo(slot_, &info);
    if (rv != CKR_OK) {
        LogPkcs11Error("GETSLOTINFO ERROR! Error code: %08lx", rv);
        return nullptr;
    }
    // A failed allocation gives null like a failed module call, but leaves no log entry.
    auto slotInfo = std::unique_ptr<SlotInfo>(new (std::nothrow) SlotInfo);
    if (!slotInfo) return nullptr;
    // Cryptoki text fields have a fixed width, are padded with blanks and carry no terminating
    // NUL, so they cannot be read as C strings.
    slotInfo->description = TrimmedText(info.slotDescription);
    slotInfo->manufacturerId = TrimmedText(info.manufacturerID);
    slotInfo->tokenPresent = HasFlag(info.flags, CKF_TOKEN_PRESENT);
    return slotInfo;
}

// Asks the module afresh on each call. False also covers a failed query, which differs from an
// empty slot only by the logged error.
bool PKCS11V220::IsTokenPresent() {
    if (!CheckFunctionList()) return false;
    CK_SLOT_INFO info{};
    const CK_RV rv = functions_->C_GetSlotInfo(slot_, &info);
    if (rv != CKR_OK) {
        LogPkcs11Error("GETSLOTINFO ERROR! Error code: %08lx", rv);
        return false;
    }
    return HasFlag(info.flags, CKF_TOKEN_PRESENT);
}

std::unique_ptr<TokenInfo> PKCS11V220::GetTokenInfo() {
    if (!CheckFunctionList()) return nullptr;
    CK_TOKEN_INFO info{};
    const CK_RV rv = functions_->C_GetTokenInfo(slot_, &info);
    if (rv != CKR_OK) {
        LogPkcs11Error("GETTOKENINFO ERROR! Error code: %08lx", rv);
        return nullptr;
    }
    auto token = std::unique_ptr<TokenInfo>(new (std::nothrow) TokenInfo);
    if (!token) return nullptr;
    const CK_FLAGS flags = info.flags;
    token->randomNumberGenerator = HasFlag(flags, CKF_RNG);
    token->writeProtected = HasFlag(flags, CKF_WRITE_PROTECTED);
    token->loginRequired = HasFlag(flags, CKF_LOGIN_REQUIRED);
    token->userPinInitialized = HasFlag(flags, CKF_USER_PIN_INITIALIZED);
    token->protectedAuthenticationPath = HasFlag(flags, CKF_PROTECTED_AUTHENTICATION_PATH);
    token->userPinCountLow = HasFlag(flags, CKF_USER_PIN_COUNT_LOW);
    token->userPinFinalTry = HasFlag(flags, CKF_USER_PIN_FINAL_TRY);
    token->userPinLocked = HasFlag(flags, CKF_USER_PIN_LOCKED);
    token->userPinToBeChanged = HasFlag(flags, CKF_USER_PIN_TO_BE_CHANGED);
    token->soPinCountLow = HasFlag(flags, CKF_SO_PIN_COUNT_LOW);
    token->soPinFinalTry = HasFlag(flags, CKF_SO_PIN_FINAL_TRY);
    token->soPinLocked = HasFlag(flags, CKF_SO_PIN_LOCKED);
    token->soPinToBeChanged = HasFlag(flags, CKF_SO_PIN_TO_BE_CHANGED);
    token->label = TrimmedText(info.label);
    token->manufacturer = TrimmedText(info.manufacturerID);
    token->model = TrimmedText(info.model);
    token->serialNumber = TrimmedText(info.serialNumber);
    // The raw word is kept beside the decoded booleans, so flags without a field of their own stay
    // available.
    token->flags = flags;
    // The memory figures are passed on as reported. Cryptoki lets a token answer
    // CK_UNAVAILABLE_INFORMATION instead of an amount, so check for it before calculating with
    // them.
    token->totalPublicMemory = info.ulTotalPublicMemory;
    token->freePublicMemory = info.ulFreePublicMemory;
    token->totalPrivateMemory = info.ulTotalPrivateMemory;
    token->freePrivateMemory = info.ulFreePrivateMemory;
    token->maxPinLength = info.ulMaxPinLen;
    token->minPinLength = info.ulMinPinLen;
    token->hardwareVersion = info.hardwareVersion;
    token->firmwareVersion = info.firmwareVersion;
    return token;
}

bool PKCS11V220::OpenSession(bool readWrite) {
    return OpenSessionResult(readWrite) == CKR_OK;
}

// The object holds one session at a time, and handle 0, which Cryptoki reserves as invalid, stands
// for none. A second open is refused here with CKR_SESSION_COUNT before the module is called.
CK_RV PKCS11V220::OpenSessionResult(bool readWrite) {
    if (!CheckFunctionList()) return CKR_GENERAL_ERROR;
    if (session_ != 0) {
        LogPkcs11Error("OPENSESSION ERROR! ILLEGAL STATE!");
        return CKR_SESSION_COUNT;
    }
    // Cryptoki requires CKF_SERIAL_SESSION on every open; without it the module refuses the call.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    CK_SESSION_HANDLE session = 0;
    const CK_RV rv = functions_->C_OpenSession(slot_, flags, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        LogPkcs11Error("OPENSESSION ERROR! Error code: %08lx", rv);
        return rv;
    }
    // Stored only after success, so a failed open leaves session_ at 0 and may be tried again.
    session_ = session;
    return CKR_OK;
}

bool PKCS11V220::CloseSession() {
    if (!CheckFunctionList()) return false;
    if (session_ == 0) {
        LogPkcs11Error("CLOSESESSION ERROR! ILLEGAL STATE!");
        return false;
    }
    const CK_RV rv = functions_->C_CloseSession(session_);
    if (rv != CKR_OK) {
        LogPkcs11Error("CLOSESESSION ERROR! Error code: %08lx", rv);
        return false;
    }
    // Cleared only once the module has closed the session. After a failed close the handle is
    // kept, so closing can be retried.
    session_ = 0;
    return true;
}

bool PKCS11V220::HasSession() const {
    return session_ != 0;
}

std::unique_ptr<SessionInfo> PKCS11V220::GetSessionInfo() {
    if (!CheckFunctionList()) return nullptr;
    CK_SESSION_INFO info{};
    if (functions_->C_GetSessionInfo(session_, &info) != CKR_OK) return nullptr;
    auto session = std::unique_ptr<SessionInfo>(new (std::nothrow) SessionInfo);
    if (!session) return nullptr;
    session->slot = info.slotID;
    // Cryptoki numbers the session states 0 to 4. CKS_RW_SO_FUNCTIONS, 4, still passes, while a 5
    // from the module becomes kUnknownState.
    session->state = info.state <= CKS_RW_SO_FUNCTIONS ? info.state : SessionInfo::kUnknownState;
    session->flags = info.flags;
    session->deviceError = info.ulDeviceError;
    session->readWrite = HasFlag(info.flags, CKF_RW_SESSION);
    session->serial = HasFlag(info.flags, CKF_SERIAL_SESSION);
    return session;
}

CK_SESSION_HANDLE PKCS11V220::GetSessionHandle() const {
    return session_;
}

// Unlike Login, this takes any user type and does not look at loggedIn_ first, so a login such as
// CKU_CONTEXT_SPECIFIC can reach the module while a user is logged in already.
bool PKCS11V220::LoginAs(PinBytes pin, CK_USER_TYPE userType) {
    if (!CheckFunctionList()) return false;
    // PinArgument points into the caller's characters instead of copying them, so they must stay
    // alive until the call returns. No PIN becomes a null pointer, Cryptoki's way to ask for entry
    // through a protected authentication path.
    const PinArgument pinArgument(pin);
    const CK_RV rv = functions_->C_Login(session_, userType, pinArgument.bytes, pinArgument.length);
    if (rv != CKR_OK) {
        LogPkcs11Error("LOGIN ERROR! Error code: %08lx", rv);
        return false;
    }
    loggedIn_ = true;
    return true;
}

// result is optional and is written only after C_Login has run. When the function list check fails
// or loggedIn_ is already set, it keeps the caller's value, so initialize it before the call.
bool PKCS11V220::Login(PinBytes pin, bool securityOfficer, CK_RV* result) {
    if (!CheckFunctionList()) return false;
    if (loggedIn_) return false;
    const PinArgument pinArgument(pin);
    const CK_RV rv = functions_->C_Login(session_, securityOfficer ? CKU_SO : CKU_USER,
                                         pinArgument.bytes, pinArgument.length);
    if (result != nullptr) *result = rv;
    if (rv != CKR_OK) {
        LogPkcs11Error("LOGIN ERROR! Error code: %08lx", rv);
        return false;
    }
    loggedIn_ = true;
    return true;
}

bool PKCS11V220::Logout() {
    if (!CheckFunctionList()) return false;
    if (!loggedIn_) return false;
    const CK_RV rv = functions_->C_Logout(session_);
    if (rv != CKR_OK) {
        LogPkcs11Error("LOGOUT ERROR! Error code: %08lx", rv);
        return false;
    }
    // A failed C_Logout leaves the flag set, so IsLoggedIn still answers true and Logout can be
    // called again.
    loggedIn_ = false;
    return true;
}

bool PKCS11V220::IsLoggedIn() const {
    return loggedIn_;
}

// Cryptoki allows this only in a read/write session with the security officer logged in. That is
// left to the module to enforce, and a breach shows up as its error code.
bool PKCS11V220::InitPIN(PinBytes pin) {
    if (!CheckFunctionList()) return false;
    const PinArgument pinArgument(pin);
    const CK_RV rv = functions_->C_InitPIN(session_, pinArgument.bytes, pinArgument.length);
    if (rv != CKR_OK) {
        LogPkcs11Error("InitPIN ERROR! Error code: %08lx", rv);
        return false;
    }
    return true;
}

// The module decides whose PIN changes: that of the logged-in user, or the normal user's when
// nobody is logged in.
bool PKCS11V220::SetPIN(PinBytes oldPin, PinBytes newPin) {
    if (!CheckFunctionList()) return false;
    const PinArgument oldArgument(oldPin);
    const PinArgument newArgument(newPin);
    const CK_RV rv = functions_->C_SetPIN(session_, oldArgument.bytes, oldArgument.length,
                                          newArgument.bytes, newArgument.length);
    if (rv != CKR_OK) {
        LogPkcs11Error("SetPIN ERROR! Error code: %08lx", rv);
        return false;
    }
    return true;
}
