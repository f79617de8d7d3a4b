// The Cryptoki entry points of the fault-injecting module. Each records the call, applies
// the failure rules, then forwards to the real module or answers from the scripted token.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "FaultModuleState.h"

namespace fault {
namespace {

// For tests that reach the module from another process (through p11-kit's registry, or a
// child that tries it): CERTREFRESH_FAULT_ACTION="crash:C_GetSlotList" makes that call
// crash the process, "hang:C_Initialize" makes it never return.
void ActFromEnvironment(std::string_view function) {
    // Read again at each entry, so the setting can change between calls; with the variable unset
    // the function has no effect.
    const char* action = std::getenv("CERTREFRESH_FAULT_ACTION");
    if (action == nullptr) return;
    const std::string_view text(action);
    // The text splits at the first colon and the part after it must equal the whole function name.
    // In "crash:C_GetSlotList" the colon is at index 5, so substr(6) is compared with
    // "C_GetSlotList". Text without a colon is ignored.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(colon + 1) != function) return;
    if (text.substr(0, colon) == "crash") raise(SIGSEGV);
    // A module that talks on standard output, through stdio and straight to the descriptor.
    if (text.substr(0, colon) == "chatter") {
        std::fputs("chatter from the module through stdio\n", stdout);
        // Flushed at once so that this line comes out during the call and ahead of the raw write
        // below. Otherwise it could sit in the stdio buffer when standard output is a pipe or a
        // file.
        std::fflush(stdout);
        constexpr std::string_view kRaw = "chatter from the module on descriptor 1\n";
        // Goes past the stdio buffer, so a test that redirects only the stream and not the
        // descriptor still sees this line. The result is kept only to satisfy the compiler; a
        // short write is ignored.
        [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, kRaw.data(), kRaw.size());
    }
    // A module that takes the process's signals for itself: SIGTERM, SIGHUP and SIGINT
    // ignored, and blocked for the calling thread.
    if (text.substr(0, colon) == "take-signals") {
        sigset_t blocked;
        sigemptyset(&blocked);
        // The loop variable hides the library function of the same name, which is why the call
        // below is written ::signal. Ignoring a signal applies to the whole process, while the
        // mask built here applies to one thread.
        for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
            ::signal(signal, SIG_IGN);
            sigaddset(&blocked, signal);
        }
        // SIG_BLOCK adds to the thread's current mask, so signals that were blocked before stay
        // blocked. As with "chatter", the call then goes on to the failure rules and its normal
        // answer.
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    }
    if (text.substr(0, colon) == "hang") {
        // pause() returns after a signal handler has run, so the loop is needed to keep the call
        // from ever returning. The module lock is held meanwhile, so calls from other threads wait
        // as well.
        for (;;) pause();
    }
}

// Holds the module lock for one call and records it.
class Entry {
  public:
    // Members are initialized in the order of their declaration, not of this list: the state
    // first, then the lock, then the record. Begin() therefore runs with the lock already held.
    // Pass false for needsInitialize only where a call is valid before C_Initialize.
    Entry(const char* function, bool needsInitialize = true)
        : state_(State::Get()),
          lock_(state_.mutex),
          call(state_.Begin(function)),
          function_(function),
          needsInitialize_(needsInitialize) {
        // Runs after the call is recorded and before any failure rule is asked, so an action from
        // the environment takes effect even on a call that a rule would fail.
        ActFromEnvironment(function);
    }
    // The body runs before the members are destroyed, so AfterCall() still has the lock. By then
    // the entry point's return value has already been computed.
    ~Entry() { state_.AfterCall(); }
    // One Entry stands for one call; a copy would run AfterCall() a second time for it.
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // True when the call is answered already (`rv`): a failure rule, or a standalone
    // module that is not initialized.
    bool Stopped() {
        // The rules come before the initialization check, so a scripted value wins even on a
        // module that is not initialized. Entry points fill in the request fields of `call` before
        // they ask, which is why a failed call still shows its arguments.
        if (const auto injected = state_.Injected(function_)) {
            rv = state_.Finish(*injected);
            return true;
        }
        // A forwarded call skips this check: the real module keeps its own initialized state and
        // gives its own answer.
        if (state_.forward() == nullptr && needsInitialize_ && !state_.initialized) {
            rv = state_.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
            return true;
        }
        return false;
    }
    // Null in standalone mode, so the entry points use it both as the test of the mode and as the
    // table to call.
    CK_FUNCTION_LIST* forward() const { return state_.forward(); }
    State& state() { return state_; }
    // Every answer of an entry point goes through State::Finish, either here or inside Stopped().
    // A new return path must do the same and not return a bare CKR_ value.
    CK_RV Finish(CK_RV result) { return state_.Finish(result); }

  private:
    // Must stay declared before lock_ and call, since both are initialized from it.
    State& state_;
    // Recursive, so a thread that is already inside a call can enter the module again without
    // blocking on itself.
    std::lock_guard<std::recursive_mutex> lock_;

  public:
    // Refers to the record held by the state. It is declared after lock_, between two private
    // sections, so that the record is created only once the lock is taken.
    RecordedCall& call;
    // Carries an answer only after Stopped() has returned true; until then it is just CKR_OK.
    CK_RV rv = CKR_OK;

  private:
    // The pointer is kept, not the text, so it has to outlive the call; the entry points pass
    // string literals.
    const char* function_;
    bool needsInitialize_;
};

// For a forwarding module registered beside the real one (two SoftHSM2-backed modules
// with tokens of their own): CERTREFRESH_FAULT_FORWARD_SOFTHSM2_CONF is the configuration
// the forwarded SoftHSM2 reads, which it does only in C_Initialize.
CK_RV InitializeForwarded(CK_FUNCTION_LIST* forward, void* arguments) {
    const char* config = std::getenv("CERTREFRESH_FAULT_FORWARD_SOFTHSM2_CONF");
    if (config == nullptr) return forward->C_Initialize(arguments);
    const char* current = std::getenv("SOFTHSM2_CONF");
    // Copied before setenv, because changing the variable may invalidate the string that getenv
    // returned. Afterwards `current` is only compared with null and no longer read.
    const std::string restore = current != nullptr ? current : "";
    // The last argument makes setenv replace a value that is already there.
    setenv("SOFTHSM2_CONF", config, 1);
    const CK_RV rv = forward->C_Initialize(arguments);
    // The old value is put back whatever C_Initialize returned. A variable that was absent before
    // is removed again and not left defined, since a program can tell the two apart.
    if (current != nullptr) {
        setenv("SOFTHSM2_CONF", restore.c_str(), 1);
    } else {
        unsetenv("SOFTHSM2_CONF");
    }
    return rv;
}

// Records a PIN argument for C_InitPIN, C_SetPIN and C_Login. The length is stored even when the
// pointer is null, which is how a caller asks for PIN entry on the device itself. A PIN of length
// 0 behind a valid pointer gives hasPin true with no bytes, so the two cases stay distinct.
void RecordPin(RecordedCall& call, const unsigned char* pin, CK_ULONG length) {
    call.hasPin = pin != nullptr;
    call.nullPointer = pin == nullptr;
    call.length = length;
    if (pin != nullptr) call.pin.assign(pin, pin + length);
}

// Returns the first entry of that type, or null. SetUlongAttribute relies on this order to
// override a later entry of the same type. The pointer goes into the object's own vector and is
// valid only until that vector changes.
const FakeAttribute* FindAttribute(const FakeObject& object, CK_ATTRIBUTE_TYPE type) {
    for (const FakeAttribute& attribute : object.attributes) {
        if (attribute.type == type) return &attribute;
    }
    return nullptr;
}

// An object matches when it holds every attribute of the template with the same length and bytes.
// A template with count 0 asks for nothing and so matches every object. The real size of the value
// is compared; a scripted reportedLength plays no part.
bool Matches(const FakeObject& object, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const FakeAttribute* held = FindAttribute(object, attributes[i].type);
        if (held == nullptr || held->value.size() != attributes[i].ulValueLen) return false;
        // The sizes are equal here, so length 0 means that both values are empty and match. memcmp
        // is skipped because pValue may then be null.
        if (attributes[i].ulValueLen != 0 &&
            std::memcmp(held->value.data(), attributes[i].pValue, attributes[i].ulValueLen) != 0) {
            return false;
        }
    }
    return true;
}

// True when `attributes` describe a certificate with an ID under which the forwarded
// module already holds a certificate (a card that keeps one certificate per ID).
bool ForwardedCertificateIdTaken(CK_FUNCTION_LIST& forward, CK_SESSION_HANDLE session,
                                 const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    const CK_ATTRIBUTE* objectClass = nullptr;
    const CK_ATTRIBUTE* id = nullptr;
    for (CK_ULONG i = 0; i < count; ++i) {
        // If the template names a type twice, the last one is used.
        if (attributes[i].type == CKA_CLASS) objectClass = &attributes[i];
        if (attributes[i].type == CKA_ID) id = &attributes[i];
    }
    // The length is checked before the value is read as a CK_ULONG. Templates for other classes,
    // and certificates without an ID, count as not taken.
    if (objectClass == nullptr || id == nullptr || objectClass->ulValueLen != sizeof(CK_ULONG) ||
        *static_cast<const CK_ULONG*>(objectClass->pValue) != CKO_CERTIFICATE) {
        return false;
    }
    // Copies the two attribute structures only; their pValue pointers still lead to the caller's
    // buffers, which stay valid for the length of this call.
    CK_ATTRIBUTE search[2] = {*objectClass, *id};
    // These calls go straight to the real module, so they are neither recorded nor counted by the
    // failure rules. If the search cannot start, the ID counts as free and C_CreateObject goes on
    // to the real module.
    if (forward.C_FindObjectsInit(session, search, 2) != CKR_OK) return false;
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG foundCount = 0;
    // One handle is enough, since only the existence of a match matters.
    const CK_RV rv = forward.C_FindObjects(session, &found, 1, &foundCount);
    // Called whatever C_FindObjects returned. A search left open would make the caller's next
    // C_FindObjectsInit in this session fail with CKR_OPERATION_ACTIVE.
    forward.C_FindObjectsFinal(session);
    return rv == CKR_OK && foundCount > 0;
}

// Builds the stored object from copies of the template's bytes, so it does not depend on the
// caller's buffers after the call. The handle stays 0, which lets the module choose one, and no
// length or size is overridden.
FakeObject ObjectFromTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    FakeObject object;
    for (const RecordedAttribute& attribute : RecordTemplate(attributes, count, true)) {
        object.attributes.push_back(FakeAttribute{attribute.type, attribute.value, std::nullopt});
    }
    return object;
}

// Stores the number as its raw bytes in memory, the form in which a caller passes a CK_ULONG, so
// that the comparison in Matches() works. On 64-bit little-endian Linux, CKO_PUBLIC_KEY (2)
// becomes 02 followed by seven zero bytes.
void SetUlongAttribute(FakeObject& object, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    // Put at the front so that FindAttribute meets this value before one the template may have
    // given. The template's entry stays in the list behind it and still counts in the sum made by
    // C_GetObjectSize.
    object.attributes.insert(object.attributes.begin(), FakeAttribute{type, bytes, std::nullopt});
}

// Writes an output the standard way: length query, too small, or the bytes.
CK_RV WriteOutput(const Bytes& output, unsigned char* buffer, CK_ULONG* length) {
    // Serves C_Sign and C_Decrypt. With a 256-byte output, a null buffer gives length 256 and
    // CKR_OK; room for 128 gives length 256 and CKR_BUFFER_TOO_SMALL; room for 512 gets the bytes
    // and length 256. The scripted output is not used up, so a repeated call gets the same answer.
    if (length == nullptr) return CKR_ARGUMENTS_BAD;
    if (buffer == nullptr) {
        *length = output.size();
        return CKR_OK;
    }
    if (*length < output.size()) {
        *length = output.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(output.begin(), output.end(), buffer);
    *length = output.size();
    return CKR_OK;
}

// A handle is known from C_OpenSession until C_CloseSession, C_CloseAllSessions for its slot, or
// C_Finalize removes it.
bool KnownSession(State& state, CK_SESSION_HANDLE session) {
    return state.sessions.count(session) != 0;
}

}  // namespace
}  // namespace fault

using fault::Entry;

extern "C" {

// Declared early because the function table names it, while its definition returns the address of
// that table and so has to come after it.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list);

CK_RV C_Initialize(void* arguments) {
    // The flag is false because this is the call that makes the module initialized; with the check
    // on, it could never succeed in standalone mode.
    Entry e("C_Initialize", false);
    e.call.nullPointer = arguments == nullptr;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(fault::InitializeForwarded(e.forward(), arguments));
    // A second call without C_Finalize in between is refused, as the standard asks. The arguments
    // are not looked at in standalone mode beyond the null test recorded above.
    if (e.state().initialized) return e.Finish(CKR_CRYPTOKI_ALREADY_INITIALIZED);
    e.state().initialized = true;
    return e.Finish(CKR_OK);
}

CK_RV C_Finalize(void* reserved) {
    Entry e("C_Finalize");
    e.call.nullPointer = reserved == nullptr;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_Finalize(reserved));
    // Ends the sessions and the search but leaves the objects in place, like a token that keeps
    // its contents. The handle counter is not set back either, so sessions opened after the next
    // C_Initialize get new numbers.
    e.state().initialized = false;
    e.state().sessions.clear();
    e.state().searchActive = false;
    return e.Finish(CKR_OK);
}

CK_RV C_GetInfo(CK_INFO* info) {
    Entry e("C_GetInfo");
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_GetInfo(info));
    *info = e.state().info;
    return e.Finish(CKR_OK);
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) {
    Entry e("C_GetSlotList");
    e.call.nullPointer = list == nullptr;
    // Taken now because the answer overwrites *count. It is the room the caller claimed, recorded
    // even for a null list, where it has no meaning for the answer.
    e.call.length = count != nullptr ? *count : 0;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_GetSlotList(tokenPresent, list, count));
    std::vector<CK_SLOT_ID> ids;
    for (const fault::FakeSlot& slot : e.state().slots) {
        // CK_FALSE lists all slots; any other value keeps only those whose flags show a token.
        // With two slots of which one holds a token, CK_FALSE gives 2 IDs and CK_TRUE gives 1.
        if (tokenPresent == CK_FALSE || (slot.info.flags & CKF_TOKEN_PRESENT) != 0) {
            ids.push_back(slot.id);
        }
    }
    if (list == nullptr) {
        *count = ids.size();
        return e.Finish(CKR_OK);
    }
    // Checked against the list as it is now, which may have grown since the caller asked for its
    // length. The caller gets the new length and no IDs.
    if (*count < ids.size()) {
        *count = ids.size();
        return e.Finish(CKR_BUFFER_TOO_SMALL);
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return e.Finish(CKR_OK);
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    Entry e("C_GetSlotInfo");
    e.call.slot = slot;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_GetSlotInfo(slot, info));
    // Only the slot has to exist; its flags tell the caller whether a token is present.
    const fault::FakeSlot* found = e.state().FindSlot(slot);
    if (found == nullptr) return e.Finish(CKR_SLOT_ID_INVALID);
    *info = found->info;
    return e.Finish(CKR_OK);
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    Entry e("C_GetTokenInfo");
    e.call.slot = slot;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_GetTokenInfo(slot, info));
    const fault::FakeSlot* found = e.state().FindSlot(slot);
    if (found == nullptr) return e.Finish(CKR_SLOT_ID_INVALID);
    // An empty slot has a different answer from an unknown ID, so a caller can tell "no card" from
    // "no such slot".
    if ((found->info.flags & CKF_TOKEN_PRESENT) == 0) return e.Finish(CKR_TOKEN_NOT_PRESENT);
    *info = found->token;
    return e.Finish(CKR_OK);
}

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    Entry e("C_GetMechanismList");
    e.call.slot = slot;
    e.call.nullPointer = list == nullptr;
    e.call.length = count != nullptr ? *count : 0;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_GetMechanismList(slot, list, count));
    const fault::FakeSlot* found = e.state().FindSlot(slot);
    if (found == nullptr) return e.Finish(CKR_SLOT_ID_INVALID);
    if (list == nullptr) {
        *count = found->mechanisms.size();
        return e.Finish(CKR_OK);
    }
    if (*count < found->mechanisms.size()) {
        *count = found->mechanisms.size();
        return e.Finish(CKR_BUFFER_TOO_SMALL);
    }
    // The room was checked above, so at most *count entries are written, in the scripted order.
    for (size_t i = 0; i < found->mechanisms.size(); ++i) list[i] = found->mechanisms[i].type;
    *count = found->mechanisms.size();
    return e.Finish(CKR_OK);
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    Entry e("C_GetMechanismInfo");
    e.call.slot = slot;
    e.call.mechanism = type;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_GetMechanismInfo(slot, type, info));
    const fault::FakeSlot* found = e.state().FindSlot(slot);
    if (found == nullptr) return e.Finish(CKR_SLOT_ID_INVALID);
    for (const fault::FakeMechanism& mechanism : found->mechanisms) {
        // An entry without info is passed over and ends in CKR_MECHANISM_INVALID, the same answer
        // as for an unknown type. A test can thus script a mechanism that C_GetMechanismList names
        // but that has no details.
        if (mechanism.type == type && mechanism.info) {
            *info = *mechanism.info;
            return e.Finish(CKR_OK);
        }
    }
    return e.Finish(CKR_MECHANISM_INVALID);
}

CK_RV C_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* pin, CK_ULONG length) {
    Entry e("C_InitPIN");
    e.call.session = session;
    fault::RecordPin(e.call, pin, length);
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_InitPIN(session, pin, length));
    // The PIN is recorded but not kept as the token's PIN, so it has no effect on a later C_Login.
    return e.Finish(fault::KnownSession(e.state(), session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID);
}

CK_RV C_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLength,
               CK_UTF8CHAR* newPin, CK_ULONG newLength) {
    Entry e("C_SetPIN");
    e.call.session = session;
    fault::RecordPin(e.call, oldPin, oldLength);
    // `count` holds the new PIN's length here, because `length` and `pin` already describe the old
    // one. The bytes of the new PIN are not recorded.
    e.call.count = newLength;
    if (e.Stopped()) return e.rv;
    if (e.forward()) {
        return e.Finish(e.forward()->C_SetPIN(session, oldPin, oldLength, newPin, newLength));
    }
    return e.Finish(fault::KnownSession(e.state(), session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID);
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* session) {
    Entry e("C_OpenSession");
    e.call.slot = slot;
    e.call.flags = flags;
    // True only when the caller passed neither a callback nor data for one.
    e.call.nullPointer = application == nullptr && notify == nullptr;
    if (e.Stopped()) return e.rv;
    if (e.forward()) {
        const CK_RV rv = e.forward()->C_OpenSession(slot, flags, application, notify, session);
        // The handle is read only on success, since a failed call need not have written it.
        if (rv == CKR_OK) e.call.session = *session;
        return e.Finish(rv);
    }
    if (e.state().FindSlot(slot) == nullptr) return e.Finish(CKR_SLOT_ID_INVALID);
    *session = e.state().nextSession++;
    // Remembers the slot of the session, which C_CloseAllSessions and C_GetSessionInfo look up.
    // Handles come from a counter that only goes up here, so a closed handle is not given to a
    // later session.
    e.state().sessions[*session] = slot;
    // Kept unchanged for C_GetSessionInfo to report; the flags are not checked when the session is
    // opened.
    e.state().sessionFlags[*session] = flags;
    e.call.session = *session;
    return e.Finish(CKR_OK);
}

CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
    Entry e("C_CloseSession");
    e.call.session = session;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_CloseSession(session));
    // erase() returns how many entries it removed, so 0 means the handle was unknown or already
    // closed.
    if (e.state().sessions.erase(session) == 0) return e.Finish(CKR_SESSION_HANDLE_INVALID);
    return e.Finish(CKR_OK);
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
    Entry e("C_CloseAllSessions");
    e.call.slot = slot;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_CloseAllSessions(slot));
    // Removes the sessions of this slot only. A slot with no open sessions is not an error.
    std::erase_if(e.state().sessions, [slot](const auto& entry) { return entry.second == slot; });
    return e.Finish(CKR_OK);
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    Entry e("C_GetSessionInfo");
    e.call.session = session;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_GetSessionInfo(session, info));
    const auto found = e.state().sessions.find(session);
    if (found == e.state().sessions.end()) return e.Finish(CKR_SESSION_HANDLE_INVALID);
    info->slotID = found->second;
    // One scripted value for all sessions. C_Login and C_Logout do not change it, so a test that
    // needs a logged-in state sets it itself.
    info->state = e.state().sessionState;
    info->flags = e.state().sessionFlags[session];
    info->ulDeviceError = 0;
    return e.Finish(CKR_OK);
}

CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR* pin, CK_ULONG length) {
    Entry e("C_Login");
    e.call.session = session;
    e.call.userType = userType;
    // Recorded before the rules apply, so a test can check which PIN was sent even when it scripts
    // the login to fail.
    fault::RecordPin(e.call, pin, length);
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_Login(session, userType, pin, length));
    // No login state is kept: a second C_Login in the same session succeeds again, and
    // CKR_USER_ALREADY_LOGGED_IN appears only if a test scripts it.
    return e.Finish(fault::KnownSession(e.state(), session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID);
}

CK_RV C_Logout(CK_SESSION_HANDLE session) {
    Entry e("C_Logout");
    e.call.session = session;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_Logout(session));
    // Succeeds for any open session, whether or not C_Login came before.
    return e.Finish(fault::KnownSession(e.state(), session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID);
}

CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE* object) {
    Entry e("C_CreateObject");
    e.call.session = session;
    e.call.count = count;
    e.call.attributes = fault::RecordTemplate(attributes, count, true);
    if (e.Stopped()) return e.rv;
    if (e.forward()) {
        // Applies only when forwarding, and before the real module sees the template, so a refused
        // certificate leaves nothing behind on its token.
        if (e.state().oneCertificatePerId() &&
            fault::ForwardedCertificateIdTaken(*e.forward(), session, attributes, count)) {
            return e.Finish(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        const CK_RV rv = e.forward()->C_CreateObject(session, attributes, count, object);
        // The new handle is added to the record so that a test can match this call with later ones
        // on the same object.
        if (rv == CKR_OK) e.call.object = *object;
        return e.Finish(rv);
    }
    if (!fault::KnownSession(e.state(), session)) return e.Finish(CKR_SESSION_HANDLE_INVALID);
    *object = e.state().StoreObject(fault::ObjectFromTemplate(attributes, count));
    e.call.object = *object;
    return e.Finish(CKR_OK);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    Entry e("C_DestroyObject");
    e.call.session = session;
    e.call.object = object;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_DestroyObject(session, object));
    if (!fault::KnownSession(e.state(), session)) return e.Finish(CKR_SESSION_HANDLE_INVALID);
    // A search started earlier keeps its own list of handles, so it can still return this one
    // after the object is gone.
    if (e.state().objects.erase(object) == 0) return e.Finish(CKR_OBJECT_HANDLE_INVALID);
    return e.Finish(CKR_OK);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size) {
    Entry e("C_GetObjectSize");
    e.call.session = session;
    e.call.object = object;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_GetObjectSize(session, object, size));
    const fault::FakeObject* found = e.state().FindObject(object);
    if (found == nullptr) return e.Finish(CKR_OBJECT_HANDLE_INVALID);
    // A scripted size wins. Otherwise the real value lengths are added up: attributes of 4 and 8
    // bytes give 12, whatever reportedLength says about them.
    if (found->size) {
        *size = *found->size;
    } else {
        *size = 0;
        for (const fault::FakeAttribute& attribute : found->attributes) {
            *size += attribute.value.size();
        }
    }
    return e.Finish(CKR_OK);
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE* attributes, CK_ULONG count) {
    Entry e("C_GetAttributeValue");
    e.call.session = session;
    e.call.object = object;
    e.call.count = count;
    // The last argument is false because these are output buffers: what they contain on entry
    // means nothing and may not be initialized. Only type, null pointer and length are recorded.
    e.call.attributes = fault::RecordTemplate(attributes, count, false);
    if (e.Stopped()) return e.rv;
    if (e.forward()) {
        return e.Finish(e.forward()->C_GetAttributeValue(session, object, attributes, count));
    }
    const fault::FakeObject* found = e.state().FindObject(object);
    if (found == nullptr) return e.Finish(CKR_OBJECT_HANDLE_INVALID);
    // A problem with one attribute does not end the loop; the others are still answered, as the
    // standard requires, and `rv` carries the error to report at the end.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        const fault::FakeAttribute* held = fault::FindAttribute(*found, attribute.type);
        if (held == nullptr) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            // Replaces an earlier CKR_BUFFER_TOO_SMALL, while the branch for a small buffer does
            // not replace this one. A template with both problems therefore gives
            // CKR_ATTRIBUTE_TYPE_INVALID in either order.
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // Used for what the caller is told, not for the copy. With a 10-byte value and a
        // reportedLength of 1000, a null pointer gets 1000; a 1000-byte buffer then receives 10
        // bytes and is again told 1000.
        const CK_ULONG length = held->reportedLength.value_or(held->value.size());
        if (attribute.pValue == nullptr) {
            attribute.ulValueLen = length;
        } else if (attribute.ulValueLen < held->value.size()) {
            // The room is compared with the real size. If 4 is reported for a 10-byte value, a
            // caller that allocates 4 bytes ends up here and nothing is copied.
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
        } else {
            // The branch above guarantees room for the whole value, so the copy stays within the
            // length the caller gave.
            std::copy(held->value.begin(), held->value.end(),
                      static_cast<unsigned char*>(attribute.pValue));
            attribute.ulValueLen = length;
        }
    }
    return e.Finish(rv);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count) {
    Entry e("C_FindObjectsInit");
    e.call.session = session;
    e.call.count = count;
    e.call.attributes = fault::RecordTemplate(attributes, count, true);
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_FindObjectsInit(session, attributes, count));
    if (!fault::KnownSession(e.state(), session)) return e.Finish(CKR_SESSION_HANDLE_INVALID);
    // A new search replaces an unfinished one, so that an injected C_FindObjectsFinal
    // failure does not spill over into the next search.
    e.state().searchResults.clear();
    // The whole search is done here and its handles are stored; C_FindObjects only hands them out.
    // Objects added later do not show up in it. The list belongs to the module and not to the
    // session, so a search in one session replaces that of another.
    for (const auto& [handle, object] : e.state().objects) {
        if (fault::Matches(object, attributes, count)) e.state().searchResults.push_back(handle);
    }
    e.state().searchActive = true;
    return e.Finish(CKR_OK);
}

CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maximum,
                    CK_ULONG* found) {
    Entry e("C_FindObjects");
    e.call.session = session;
    e.call.count = maximum;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_FindObjects(session, objects, maximum, found));
    // Also the answer after C_FindObjectsFinal or C_Finalize, even if handles were left over.
    if (!e.state().searchActive) return e.Finish(CKR_OPERATION_NOT_INITIALIZED);
    auto& results = e.state().searchResults;
    // Hands out the next batch and drops it from the list. With 5 matches and a maximum of 2, the
    // calls return 2, 2, 1 and then 0 handles, all with CKR_OK; a count of 0 is how the caller
    // knows that the search is over.
    const size_t n = std::min<size_t>(maximum, results.size());
    std::copy(results.begin(), results.begin() + static_cast<long>(n), objects);
    results.erase(results.begin(), results.begin() + static_cast<long>(n));
    *found = n;
    return e.Finish(CKR_OK);
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
    Entry e("C_FindObjectsFinal");
    e.call.session = session;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_FindObjectsFinal(session));
    if (!e.state().searchActive) return e.Finish(CKR_OPERATION_NOT_INITIALIZED);
    // Handles not yet fetched stay in the list until the next C_FindObjectsInit clears it. When a
    // rule makes this call fail, the line is not reached and the search stays active.
    e.state().searchActive = false;
    return e.Finish(CKR_OK);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    Entry e("C_DecryptInit");
    e.call.session = session;
    e.call.object = key;
    // A null mechanism is recorded as 0, which is also the number of CKM_RSA_PKCS_KEY_PAIR_GEN, so
    // the record alone does not tell the two apart.
    e.call.mechanism = mechanism != nullptr ? mechanism->mechanism : 0;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_DecryptInit(session, mechanism, key));
    // Only the session is checked. The key and the mechanism are there for the test to read back,
    // and no operation is set up for C_Decrypt.
    return e.Finish(fault::KnownSession(e.state(), session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE* input, CK_ULONG inputLength, CK_BYTE* output,
                CK_ULONG* outputLength) {
    Entry e("C_Decrypt");
    e.call.session = session;
    // Only the length of the input is kept, unlike in C_Sign, which also stores the bytes.
    e.call.count = inputLength;
    e.call.nullPointer = output == nullptr;
    e.call.length = outputLength != nullptr ? *outputLength : 0;
    if (e.Stopped()) return e.rv;
    if (e.forward()) {
        return e.Finish(e.forward()->C_Decrypt(session, input, inputLength, output, outputLength));
    }
    // Nothing is decrypted: the answer is the scripted output, whatever the input and the key
    // were.
    return e.Finish(fault::WriteOutput(e.state().decryptOutput, output, outputLength));
}

CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    Entry e("C_SignInit");
    e.call.session = session;
    e.call.object = key;
    e.call.mechanism = mechanism != nullptr ? mechanism->mechanism : 0;
    if (e.Stopped()) return e.rv;
    if (e.forward()) return e.Finish(e.forward()->C_SignInit(session, mechanism, key));
    // As in C_DecryptInit, an unknown key or mechanism is accepted; a test that wants a refusal
    // scripts it with FailCall.
    return e.Finish(fault::KnownSession(e.state(), session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID);
}

CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE* input, CK_ULONG inputLength, CK_BYTE* output,
             CK_ULONG* outputLength) {
    Entry e("C_Sign");
    e.call.session = session;
    e.call.count = inputLength;
    e.call.nullPointer = output == nullptr;
    e.call.length = outputLength != nullptr ? *outputLength : 0;
    // Reuses the PIN field for the data; hasPin stays false, so such a record still differs from
    // one with a PIN. Copied before the rules apply, so the data of a failed signature can be
    // checked too.
    if (input != nullptr) e.call.pin.assign(input, input + inputLength);  // the signed bytes
    if (e.Stopped()) return e.rv;
    if (e.forward()) {
        return e.Finish(e.forward()->C_Sign(session, input, inputLength, output, outputLength));
    }
    // A caller that first asks for the length and then signs makes two recorded calls, and both
    // are answered from the same scripted output.
    return e.Finish(fault::WriteOutput(e.state().signOutput, output, outputLength));
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                        CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                        CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
    Entry e("C_GenerateKeyPair");
    e.call.session = session;
    e.call.mechanism = mechanism != nullptr ? mechanism->mechanism : 0;
    // Describes the public template only; the private one is recorded through its attributes.
    e.call.count = publicCount;
    e.call.attributes = fault::RecordTemplate(publicTemplate, publicCount, true);
    e.call.privateAttributes = fault::RecordTemplate(privateTemplate, privateCount, true);
    if (e.Stopped()) return e.rv;
    if (e.forward()) {
        return e.Finish(e.forward()->C_GenerateKeyPair(session, mechanism, publicTemplate,
                                                       publicCount, privateTemplate, privateCount,
                                                       publicKey, privateKey));
    }
    // Checked before anything is stored, so an unknown session leaves no half of a pair behind.
    if (!fault::KnownSession(e.state(), session)) return e.Finish(CKR_SESSION_HANDLE_INVALID);
    fault::FakeObject publicObject = fault::ObjectFromTemplate(publicTemplate, publicCount);
    // The class is set here whatever the template says, so that searches by CKA_CLASS find the new
    // objects. No key material is made: reading CKA_MODULUS, for example, gives
    // CKR_ATTRIBUTE_TYPE_INVALID unless the template contained it.
    fault::SetUlongAttribute(publicObject, CKA_CLASS, CKO_PUBLIC_KEY);
    fault::FakeObject privateObject = fault::ObjectFromTemplate(privateTemplate, privateCount);
    fault::SetUlongAttribute(privateObject, CKA_CLASS, CKO_PRIVATE_KEY);
    *publicKey = e.state().StoreObject(std::move(publicObject));
    *privateKey = e.state().StoreObject(std::move(privateObject));
    // The two new handles reach the caller only through its pointers; the record's `object` stays
    // 0 for this function.
    return e.Finish(CKR_OK);
}

// Functions the layer does not use: recorded, subject to the rules, forwarded; the scripted
// token does not offer them.
#define FAULT_PASS_THROUGH(name, parameters, arguments)                \
    CK_RV name parameters {                                            \
        Entry e(#name);                                                \
        if (e.Stopped()) return e.rv;                                  \
        if (e.forward()) return e.Finish(e.forward()->name arguments); \
        return e.Finish(CKR_FUNCTION_NOT_SUPPORTED);                   \
    }

// The second argument is the parameter list and the third the call's arguments, each with its
// parentheses, so the macro can place them directly after the name. The order in both must agree.
// The record gets the function's name from #name and none of the arguments.
FAULT_PASS_THROUGH(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved),
                   (flags, slot, reserved))
FAULT_PASS_THROUGH(C_InitToken,
                   (CK_SLOT_ID slot, CK_UTF8CHAR* pin, CK_ULONG length, CK_UTF8CHAR* label),
                   (slot, pin, length, label))
FAULT_PASS_THROUGH(C_GetOperationState,
                   (CK_SESSION_HANDLE session, CK_BYTE* state, CK_ULONG* length),
                   (session, state, length))
FAULT_PASS_THROUGH(C_SetOperationState,
                   (CK_SESSION_HANDLE session, CK_BYTE* state, CK_ULONG length,
                    CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey),
                   (session, state, length, encryptionKey, authenticationKey))
FAULT_PASS_THROUGH(C_CopyObject,
                   (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                    CK_ULONG count, CK_OBJECT_HANDLE* newObject),
                   (session, object, attributes, count, newObject))
FAULT_PASS_THROUGH(C_SetAttributeValue,
                   (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                    CK_ULONG count),
                   (session, object, attributes, count))
FAULT_PASS_THROUGH(C_EncryptInit,
                   (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key),
                   (session, mechanism, key))
FAULT_PASS_THROUGH(C_Encrypt,
                   (CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength),
                   (session, data, length, out, outLength))
FAULT_PASS_THROUGH(C_EncryptUpdate,
                   (CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength),
                   (session, part, length, out, outLength))
FAULT_PASS_THROUGH(C_EncryptFinal, (CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLength),
                   (session, out, outLength))
FAULT_PASS_THROUGH(C_DecryptUpdate,
                   (CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength),
                   (session, part, length, out, outLength))
FAULT_PASS_THROUGH(C_DecryptFinal, (CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLength),
                   (session, out, outLength))
FAULT_PASS_THROUGH(C_DigestInit, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism),
                   (session, mechanism))
FAULT_PASS_THROUGH(C_Digest,
                   (CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength),
                   (session, data, length, out, outLength))
FAULT_PASS_THROUGH(C_DigestUpdate, (CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length),
                   (session, part, length))
FAULT_PASS_THROUGH(C_DigestKey, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key), (session, key))
FAULT_PASS_THROUGH(C_DigestFinal, (CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLength),
                   (session, out, outLength))
FAULT_PASS_THROUGH(C_SignUpdate, (CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length),
                   (session, part, length))
FAULT_PASS_THROUGH(C_SignFinal, (CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLength),
                   (session, out, outLength))
FAULT_PASS_THROUGH(C_SignRecoverInit,
                   (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key),
                   (session, mechanism, key))
FAULT_PASS_THROUGH(C_SignRecover,
                   (CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength),
                   (session, data, length, out, outLength))
FAULT_PASS_THROUGH(C_VerifyInit,
                   (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key),
                   (session, mechanism, key))
FAULT_PASS_THROUGH(C_Verify,
                   (CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
                    CK_ULONG signatureLength),
                   (session, data, length, signature, signatureLength))
FAULT_PASS_THROUGH(C_VerifyUpdate, (CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length),
                   (session, part, length))
FAULT_PASS_THROUGH(C_VerifyFinal,
                   (CK_SESSION_HANDLE session, CK_BYTE* signature, CK_ULONG signatureLength),
                   (session, signature, signatureLength))
FAULT_PASS_THROUGH(C_VerifyRecoverInit,
                   (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key),
                   (session, mechanism, key))
FAULT_PASS_THROUGH(C_VerifyRecover,
                   (CK_SESSION_HANDLE session, CK_BYTE* signature, CK_ULONG signatureLength,
                    CK_BYTE* out, CK_ULONG* outLength),
                   (session, signature, signatureLength, out, outLength))
FAULT_PASS_THROUGH(C_DigestEncryptUpdate,
                   (CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength),
                   (session, part, length, out, outLength))
FAULT_PASS_THROUGH(C_DecryptDigestUpdate,
                   (CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength),
                   (session, part, length, out, outLength))
FAULT_PASS_THROUGH(C_SignEncryptUpdate,
                   (CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength),
                   (session, part, length, out, outLength))
FAULT_PASS_THROUGH(C_DecryptVerifyUpdate,
                   (CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLength),
                   (session, part, length, out, outLength))
FAULT_PASS_THROUGH(C_GenerateKey,
                   (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* attributes,
                    CK_ULONG count, CK_OBJECT_HANDLE* key),
                   (session, mechanism, attributes, count, key))
FAULT_PASS_THROUGH(C_WrapKey,
                   (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                    CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, CK_BYTE* out,
                    CK_ULONG* outLength),
                   (session, mechanism, wrappingKey, key, out, outLength))
FAULT_PASS_THROUGH(C_UnwrapKey,
                   (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                    CK_OBJECT_HANDLE unwrappingKey, CK_BYTE* wrapped, CK_ULONG wrappedLength,
                    CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* key),
                   (session, mechanism, unwrappingKey, wrapped, wrappedLength, attributes, count,
                    key))
FAULT_PASS_THROUGH(C_DeriveKey,
                   (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE baseKey,
                    CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* key),
                   (session, mechanism, baseKey, attributes, count, key))
FAULT_PASS_THROUGH(C_SeedRandom, (CK_SESSION_HANDLE session, CK_BYTE* seed, CK_ULONG length),
                   (session, seed, length))
FAULT_PASS_THROUGH(C_GenerateRandom, (CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG length),
                   (session, out, length))
FAULT_PASS_THROUGH(C_GetFunctionStatus, (CK_SESSION_HANDLE session), (session))
FAULT_PASS_THROUGH(C_CancelFunction, (CK_SESSION_HANDLE session), (session))

#undef FAULT_PASS_THROUGH

}  // extern "C"

namespace {

// Filled by position, so the order must be exactly that of CK_FUNCTION_LIST. Many neighbours have
// the same signature, such as C_DigestEncryptUpdate and C_DecryptDigestUpdate, and swapping them
// would compile but send calls to the wrong function. The first member is the Cryptoki version,
// 2.20. The table is not const because C_GetFunctionList hands out a pointer to non-const.
CK_FUNCTION_LIST kFunctionList = {
    {2, 20},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    // The flag is false because callers fetch the table before they can call C_Initialize. The
    // call is still recorded and can be made to fail like the others.
    Entry e("C_GetFunctionList", false);
    e.call.nullPointer = list == nullptr;
    if (e.Stopped()) return e.rv;
    // Comes after the rules, so a scripted failure takes precedence over the null check. Past this
    // point the caller gets the module's own table even when forwarding; with the real module's
    // table its calls would bypass the record and the rules. The table is the same in both modes,
    // so a pointer fetched earlier stays usable after a switch.
    if (list == nullptr) return e.Finish(CKR_ARGUMENTS_BAD);
    *list = &kFunctionList;
    return e.Finish(CKR_OK);
}
