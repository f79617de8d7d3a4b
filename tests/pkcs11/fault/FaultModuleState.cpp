/*
 * Holds the scripted state of a fault-injecting PKCS#11 module, a single object created on the
 * first Get. A test sets up failures, slots, objects and outputs through the Control methods,
 * which take the lock themselves. An entry point holds that lock across its call: Begin opens a
 * record, Injected may supply a failure code, Finish stores the result, and AfterCall logs the
 * call and may kill the process. Calls can also be passed on to a real library loaded by
 * ForwardTo.
 */
#include "FaultModuleState.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace fault {

State& State::Get() {
    static State state;
    return state;
}

// The order matters: Reset drops any forwarded library, so reading the environment first would
// lose the one named there. For the same reason, a later Reset ends forwarding set up by the
// environment.
State::State() {
    Reset();
    ConfigureFromEnvironment();
}

void State::ConfigureFromEnvironment() {
    if (const char* path = std::getenv("CERTREFRESH_FAULT_FORWARD")) ForwardTo(path);
    // The program tries every module in a child of its own before it loads one. The calls
    // counted and the kill are the program's own: the trial child only forwards.
    if (std::string_view(program_invocation_short_name) == "certrefresh-module-probe") return;
    if (const char* log = std::getenv("CERTREFRESH_FAULT_CALL_LOG")) callLog_ = log;
    // Text that is not a number parses to 0, which means no kill.
    if (const char* kill = std::getenv("CERTREFRESH_FAULT_KILL_AFTER")) {
        killAfter_ = std::strtoul(kill, nullptr, 10);
    }
    oneCertificatePerId_ = std::getenv("CERTREFRESH_FAULT_ONE_CERTIFICATE_PER_ID") != nullptr;
}

void State::AfterCall() {
    ++callsSeen_;
    if (!callLog_.empty() && !calls_.empty()) {
        // The file is opened, appended to and closed for each call, so no line sits in a buffer of
        // this process when the kill below strikes.
        const int fd = ::open(callLog_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string line = calls_.back().function + "\n";
            if (::write(fd, line.data(), line.size()) < 0) {
                // The log is for the test's eyes only; a lost line shows there.
            }
            ::close(fd);
        }
    }
    // The process dies as if the power went: no handler, no clean-up, nothing flushed.
    if (killAfter_ != 0 && callsSeen_ == killAfter_) ::kill(::getpid(), SIGKILL);
}

State::~State() {
    UnloadForwarded();
}

// Takes no lock itself. Clearing both pointers makes a second call harmless and keeps forward()
// from handing out a table inside an unloaded library.
void State::UnloadForwarded() {
    if (forwardHandle_ != nullptr) dlclose(forwardHandle_);
    forwardHandle_ = nullptr;
    forward_ = nullptr;
}

void State::Reset() {
    // The mutex must be recursive, because a caller that already holds it may enter a locking
    // method again.
    std::lock_guard lock(mutex);
    UnloadForwarded();
    rules_.clear();
    nthCall_ = 0;
    nthFailed_ = false;
    calls_.clear();
    initialized = false;
    info = GetDefaultInfo();
    slots = {GetDefaultSlot()};
    sessionState = CKS_RW_PUBLIC_SESSION;
    sessions.clear();
    sessionFlags.clear();
    nextSession = 1000;
    objects.clear();
    nextObject = 1;
    searchResults.clear();
    searchActive = false;
    signOutput.assign(64, 0x5a);
    decryptOutput = {'p', 'l', 'a', 'i', 'n'};
}

// The previous library is dropped before the new one is tried, so a failed load leaves no
// forwarding at all.
bool State::ForwardTo(const std::string& path) {
    std::lock_guard lock(mutex);
    UnloadForwarded();
    forwardHandle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (forwardHandle_ == nullptr) return false;
    auto* getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(forwardHandle_, "C_GetFunctionList"));
    if (getFunctionList == nullptr || getFunctionList(&forward_) != CKR_OK || forward_ == nullptr) {
        // Also clears forward_, which the failed call may already have written.
        UnloadForwarded();
        return false;
    }
    return true;
}

CK_RV State::FinalizeForwarded() {
    std::lock_guard lock(mutex);
    if (forward_ == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return forward_->C_Finalize(nullptr);
}

void State::FailCall(const std::string& function, CK_RV rv, int skip, int times) {
    std::lock_guard lock(mutex);
    // The multimap keeps rules for one function in the order they were added, and Injected tries
    // them in that order.
    rules_.emplace(function, Rule{rv, skip, times});
}

void State::FailNthCall(unsigned long n, CK_RV rv) {
    std::lock_guard lock(mutex);
    nthCall_ = n;
    nthRv_ = rv;
    nthFailed_ = false;
}

bool State::NthCallFailed() const {
    std::lock_guard lock(mutex);
    return nthFailed_;
}

void State::ClearFailures() {
    std::lock_guard lock(mutex);
    rules_.clear();
    nthCall_ = 0;
    nthFailed_ = false;
}

void State::SetInfo(const CK_INFO& newInfo) {
    std::lock_guard lock(mutex);
    info = newInfo;
}

CK_INFO State::GetDefaultInfo() const {
    CK_INFO result{};
    result.cryptokiVersion = {2, 20};
    PadText(result.manufacturerID, "Fault Injection");
    PadText(result.libraryDescription, "Scripted Cryptoki module");
    result.libraryVersion = {1, 0};
    return result;
}

void State::SetSlots(const std::vector<FakeSlot>& newSlots) {
    std::lock_guard lock(mutex);
    slots = newSlots;
}

FakeSlot State::GetDefaultSlot() const {
    FakeSlot slot;
    slot.id = 1;
    PadText(slot.info.slotDescription, "Fault slot");
    PadText(slot.info.manufacturerID, "Fault Injection");
    slot.info.flags = CKF_TOKEN_PRESENT;
    PadText(slot.token.label, "FAULT");
    PadText(slot.token.manufacturerID, "Fault Injection");
    PadText(slot.token.model, "Scripted");
    PadText(slot.token.serialNumber, "0001");
    slot.token.flags =
        CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    slot.token.ulMinPinLen = 4;
    slot.token.ulMaxPinLen = 64;
    slot.mechanisms = {{CKM_RSA_PKCS, CK_MECHANISM_INFO{1024, 4096, CKF_SIGN | CKF_DECRYPT}},
                       {CKM_ECDSA, CK_MECHANISM_INFO{256, 521, CKF_SIGN}}};
    return slot;
}

void State::SetSessionState(CK_STATE state) {
    std::lock_guard lock(mutex);
    sessionState = state;
}

CK_OBJECT_HANDLE State::AddObject(const FakeObject& object) {
    std::lock_guard lock(mutex);
    return StoreObject(object);
}

// A zero handle asks for the next free one, while a handle already in use replaces the stored
// object. After storing handle 10, nextObject is at least 11, so automatic numbering does not
// collide with it.
CK_OBJECT_HANDLE State::StoreObject(FakeObject object) {
    if (object.handle == 0) object.handle = nextObject;
    nextObject = std::max(nextObject, object.handle + 1);
    const CK_OBJECT_HANDLE handle = object.handle;
    objects[handle] = std::move(object);
    return handle;
}

std::vector<FakeObject> State::GetObjects() const {
    std::lock_guard lock(mutex);
    std::vector<FakeObject> result;
    for (const auto& [handle, object] : objects) result.push_back(object);
    return result;
}

void State::SetSignOutput(const Bytes& output) {
    std::lock_guard lock(mutex);
    signOutput = output;
}

void State::SetDecryptOutput(const Bytes& output) {
    std::lock_guard lock(mutex);
    decryptOutput = output;
}

std::vector<RecordedCall> State::GetCalls() const {
    std::lock_guard lock(mutex);
    return calls_;
}

void State::ClearCalls() {
    std::lock_guard lock(mutex);
    calls_.clear();
}

// The reference points into a vector, so it holds only until the next Begin, ClearCalls or Reset.
RecordedCall& State::Begin(const char* function) {
    calls_.emplace_back();
    calls_.back().function = function;
    return calls_.back();
}

// Needs a record opened by Begin, because it marks the last one as injected.
std::optional<CK_RV> State::Injected(const std::string& function) {
    // Counts calls to any function and fires once: with n = 2 the first call drops it to 1, the
    // second to 0 and fails, and 0 then means off. The named rules are not consulted or used up by
    // that call.
    if (nthCall_ != 0 && --nthCall_ == 0) {
        nthFailed_ = true;
        calls_.back().injected = true;
        return nthRv_;
    }
    const auto [first, last] = rules_.equal_range(function);
    for (auto it = first; it != last; ++it) {
        Rule& rule = it->second;
        // A skipping rule lets later rules see the same call. With rule A (skip 1, times 1) before
        // rule B (skip 0, times 1), the first call fails by B, the second by A, and the third
        // passes.
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        if (rule.times == 0) continue;
        // A negative count is never lowered, so such a rule keeps failing until it is cleared.
        if (rule.times > 0) --rule.times;
        calls_.back().injected = true;
        return rule.rv;
    }
    return std::nullopt;
}

FakeObject* State::FindObject(CK_OBJECT_HANDLE handle) {
    const auto found = objects.find(handle);
    return found == objects.end() ? nullptr : &found->second;
}

// The pointer is into the slots vector and goes stale when SetSlots or Reset replaces it. With
// duplicate IDs the first slot wins.
const FakeSlot* State::FindSlot(CK_SLOT_ID id) const {
    for (const FakeSlot& slot : slots) {
        if (slot.id == id) return &slot;
    }
    return nullptr;
}

std::vector<RecordedAttribute> RecordTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                                              bool withValues) {
    std::vector<RecordedAttribute> recorded;
    if (attributes == nullptr) return recorded;
    for (CK_ULONG i = 0; i < count; ++i) {
        RecordedAttribute attribute;
        attribute.type = attributes[i].type;
        attribute.hasValue = attributes[i].pValue != nullptr;
        attribute.length = attributes[i].ulValueLen;
        // The unavailable marker is the largest CK_ULONG, not a size, so copying that many bytes
        // would run far past the buffer. Without withValues, the buffer is left unread and only
        // type, presence and length are kept.
        if (withValues && attribute.hasValue && attribute.length != CK_UNAVAILABLE_INFORMATION) {
            const auto* bytes = static_cast<const unsigned char*>(attributes[i].pValue);
            attribute.value.assign(bytes, bytes + attribute.length);
        }
        recorded.push_back(std::move(attribute));
    }
    return recorded;
}

}  // namespace fault

// C linkage keeps the name unmangled so that dlsym can find it. The module still owns the object,
// so the pointer is dead once the module unloads.
extern "C" __attribute__((visibility("default"))) fault::Control* FaultModuleControl() {
    return &fault::State::Get();
}
