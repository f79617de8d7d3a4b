#pragma once

// A Cryptoki module for tests (shared library target `certrefresh_fault_pkcs11`, path in
// CERTREFRESH_FAULT_MODULE when linking `certrefresh_fault_pkcs11_control`). It exports its
// own C_GetFunctionList and a control object, FaultModuleControl(), through which a test
// scripts the answers and reads back every call it received.
//
// Two modes:
// - Standalone (after Reset): a scripted token. One slot (ID 1) with a token by default;
//   objects, slots, mechanisms, session state and sign/decrypt outputs are set by the test.
//   Attribute reads follow the standard rules (null pointer: length; too small: length
//   CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL; unknown attribute:
//   CKR_ATTRIBUTE_TYPE_INVALID), with per-attribute overrides of the reported length.
//   Searches match attributes byte for byte; a new C_FindObjectsInit replaces an unfinished
//   search. C_Login accepts any PIN (script CKR_PIN_INCORRECT with FailCall).
// - Forwarding (ForwardTo): every call goes to a real module (for example SoftHSM2),
//   still recorded and still subject to the failure rules.
//
// Failure rules apply in both modes before anything else: a failing call returns the
// scripted value without doing anything (and without reaching the real module).
// FailNthCall makes the n-th call counted from now fail once, whatever function it is, so
// that a test can make every call of a run fail in turn.
//
// The module's state lives as long as the module stays loaded; a test keeps it loaded by
// holding its own handle (FaultModuleHandle).

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>
#include <vector>

namespace fault {

using Bytes = std::vector<unsigned char>;

// An attribute as the module received it.
struct RecordedAttribute {
    CK_ATTRIBUTE_TYPE type = 0;
    bool hasValue = false;  // pValue was not null
    CK_ULONG length = 0;    // ulValueLen on entry
    Bytes value;            // the bytes on entry, for input templates only
};

// One Cryptoki call. Fields that do not apply to the function stay zero/empty.
struct RecordedCall {
    std::string function;  // "C_Login", ...
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;                // object or key handle
    CK_FLAGS flags = 0;                         // C_OpenSession
    CK_USER_TYPE userType = 0;                  // C_Login
    CK_MECHANISM_TYPE mechanism = 0;            // C_*Init, C_GenerateKeyPair, C_GetMechanismInfo
    bool nullPointer = false;                   // PIN, output buffer or list pointer was null
    bool hasPin = false;                        // C_Login, C_InitPIN, C_SetPIN (old PIN)
    Bytes pin;                                  // the PIN bytes (old PIN for C_SetPIN)
    CK_ULONG length = 0;                        // PIN length, or room in the output / list
    CK_ULONG count = 0;                         // template size, or C_FindObjects' maximum
    std::vector<RecordedAttribute> attributes;  // the (public) template
    std::vector<RecordedAttribute> privateAttributes;  // C_GenerateKeyPair's private template
    bool injected = false;                             // answered by a failure rule
    CK_RV result = CKR_OK;
};

// An attribute of a scripted object. `reportedLength` replaces the value's real length in
// every answer (for example CK_UNAVAILABLE_INFORMATION or a huge number); the value is still
// copied when the caller's buffer can hold it.
struct FakeAttribute {
    CK_ATTRIBUTE_TYPE type = 0;
    Bytes value;
    std::optional<CK_ULONG> reportedLength;
};

struct FakeObject {
    CK_OBJECT_HANDLE handle = 0;  // 0: the module picks the next free handle
    std::vector<FakeAttribute> attributes;
    std::optional<CK_ULONG> size;  // C_GetObjectSize; none: the sum of the value lengths
};

struct FakeMechanism {
    CK_MECHANISM_TYPE type = 0;
    std::optional<CK_MECHANISM_INFO> info;  // none: C_GetMechanismInfo fails
};

struct FakeSlot {
    CK_SLOT_ID id = 0;
    CK_SLOT_INFO info{};
    CK_TOKEN_INFO token{};
    std::vector<FakeMechanism> mechanisms;
};

// Blank-pads `text` into a Cryptoki character array (cut at the array's size).
inline void PadText(unsigned char* field, size_t size, const std::string& text) {
    for (size_t i = 0; i < size; ++i) {
        field[i] = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
    }
}
template <size_t N>
void PadText(unsigned char (&field)[N], const std::string& text) {
    PadText(field, N, text);
}

class Control {
  public:
    // Standalone mode with the default token, no objects, no rules, no recorded calls,
    // not initialized; a forwarded module is unloaded.
    virtual void Reset() = 0;
    // Forwards every later call to the module at `path`. False when it cannot be loaded.
    virtual bool ForwardTo(const std::string& path) = 0;
    // Calls the forwarded module's C_Finalize directly (not recorded, no rules), so that a
    // run whose C_Finalize was made to fail leaves no initialized module behind.
    virtual CK_RV FinalizeForwarded() = 0;

    // From the (skip + 1)-th call of `function` on, `times` calls fail with `rv` (-1: all).
    virtual void FailCall(const std::string& function, CK_RV rv, int skip = 0, int times = -1) = 0;
    // The n-th call (1-based) from now, of any function, fails once with `rv`.
    virtual void FailNthCall(unsigned long n, CK_RV rv) = 0;
    // Whether the FailNthCall failure has happened.
    virtual bool NthCallFailed() const = 0;
    virtual void ClearFailures() = 0;

    // Standalone token.
    virtual void SetInfo(const CK_INFO& info) = 0;
    virtual CK_INFO GetDefaultInfo() const = 0;
    virtual void SetSlots(const std::vector<FakeSlot>& slots) = 0;
    virtual FakeSlot GetDefaultSlot() const = 0;
    virtual void SetSessionState(CK_STATE state) = 0;  // C_GetSessionInfo's state
    virtual CK_OBJECT_HANDLE AddObject(const FakeObject& object) = 0;
    virtual std::vector<FakeObject> GetObjects() const = 0;
    virtual void SetSignOutput(const Bytes& output) = 0;     // C_Sign's answer
    virtual void SetDecryptOutput(const Bytes& output) = 0;  // C_Decrypt's answer

    // Recorded calls, oldest first.
    virtual std::vector<RecordedCall> GetCalls() const = 0;
    virtual void ClearCalls() = 0;

  protected:
    ~Control() = default;
};

}  // namespace fault

// The module's control object; exported, found with dlsym.
extern "C" fault::Control* FaultModuleControl();
