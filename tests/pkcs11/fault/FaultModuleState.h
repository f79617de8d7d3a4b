#pragma once

// Inside the fault-injecting module: its whole state behind one lock.

#include <map>
#include <mutex>
#include <optional>

#include "fault/FaultModule.h"

namespace fault {

class State final : public Control {
  public:
    static State& Get();

    // Control
    void Reset() override;
    bool ForwardTo(const std::string& path) override;
    CK_RV FinalizeForwarded() override;
    void FailCall(const std::string& function, CK_RV rv, int skip, int times) override;
    void FailNthCall(unsigned long n, CK_RV rv) override;
    bool NthCallFailed() const override;
    void ClearFailures() override;
    void SetInfo(const CK_INFO& info) override;
    CK_INFO GetDefaultInfo() const override;
    void SetSlots(const std::vector<FakeSlot>& slots) override;
    FakeSlot GetDefaultSlot() const override;
    void SetSessionState(CK_STATE state) override;
    CK_OBJECT_HANDLE AddObject(const FakeObject& object) override;
    std::vector<FakeObject> GetObjects() const override;
    void SetSignOutput(const Bytes& output) override;
    void SetDecryptOutput(const Bytes& output) override;
    std::vector<RecordedCall> GetCalls() const override;
    void ClearCalls() override;

    // Used by the entry points, with `mutex` held.
    mutable std::recursive_mutex mutex;
    RecordedCall& Begin(const char* function);
    // The scripted failure for this call, if any (counts the call for the rules).
    std::optional<CK_RV> Injected(const std::string& function);
    CK_RV Finish(CK_RV rv) {
        calls_.back().result = rv;
        return rv;
    }
    CK_FUNCTION_LIST* forward() const { return forward_; }
    // After every call, with `mutex` held: the call log and the kill of the environment.
    void AfterCall();
    // CERTREFRESH_FAULT_ONE_CERTIFICATE_PER_ID: refuse a second certificate under one ID, as
    // such tokens do, with CKR_ATTRIBUTE_VALUE_INVALID (the ID is taken).
    bool oneCertificatePerId() const { return oneCertificatePerId_; }

    // Standalone token.
    bool initialized = false;
    CK_INFO info{};
    std::vector<FakeSlot> slots;
    CK_STATE sessionState = CKS_RW_PUBLIC_SESSION;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;
    std::map<CK_SESSION_HANDLE, CK_FLAGS> sessionFlags;
    CK_SESSION_HANDLE nextSession = 1000;
    std::map<CK_OBJECT_HANDLE, FakeObject> objects;
    CK_OBJECT_HANDLE nextObject = 1;
    std::vector<CK_OBJECT_HANDLE> searchResults;  // of the active C_FindObjects* search
    bool searchActive = false;
    Bytes signOutput;
    Bytes decryptOutput;

    FakeObject* FindObject(CK_OBJECT_HANDLE handle);
    const FakeSlot* FindSlot(CK_SLOT_ID id) const;
    CK_OBJECT_HANDLE StoreObject(FakeObject object);

  private:
    State();
    ~State();
    void UnloadForwarded();

    struct Rule {
        CK_RV rv;
        int skip;
        int times;  // -1: unlimited
    };
    std::multimap<std::string, Rule> rules_;
    unsigned long nthCall_ = 0;  // 0: none
    CK_RV nthRv_ = CKR_OK;
    bool nthFailed_ = false;
    std::vector<RecordedCall> calls_;
    void* forwardHandle_ = nullptr;
    CK_FUNCTION_LIST* forward_ = nullptr;

    // Set from the environment when the module is loaded into a process that a test runs
    // (there is no control object across processes); Reset leaves them.
    void ConfigureFromEnvironment();
    std::string callLog_;
    unsigned long killAfter_ = 0;  // 0: never
    unsigned long callsSeen_ = 0;
    bool oneCertificatePerId_ = false;
};

// Copies a caller's template for the record.
std::vector<RecordedAttribute> RecordTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                                              bool withValues);

}  // namespace fault
