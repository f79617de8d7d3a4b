#pragma once

#include <memory>
#include <string>

#include "NssHandles.h"

// An NSS database opened for the life of the object (NSS_InitContext and
// NSS_ShutdownContext), logged into when it is password protected.
class NssDatabase {
  public:
    // nullptr with `error` set when the database cannot be opened or logged into. A
    // read-only database is never written, converted or created by NSS.
    static std::unique_ptr<NssDatabase> Open(const std::string& database, bool readOnly,
                                             long& error);
    // Read-only and without logging in, for looking only: certificates and the public
    // parts of keys are visible, nothing can be written and no password is asked.
    static std::unique_ptr<NssDatabase> OpenForLooking(const std::string& database, long& error);
    ~NssDatabase();
    NssDatabase(const NssDatabase&) = delete;
    NssDatabase& operator=(const NssDatabase&) = delete;

    // The database's own software token.
    PK11SlotInfo* slot() const { return slot_.get(); }

    // Shuts the context down; false with `error` when NSS refuses (objects still held).
    // After such a refusal NSS still holds the database, and no other one is opened in
    // this process.
    bool Close(long& error);

  private:
    // The context and the software token, without logging in.
    static std::unique_ptr<NssDatabase> Initialise(const std::string& database, bool readOnly,
                                                   long& error);
    NssDatabase(NSSInitContext* context, NssSlotPtr slot)
        : context_(context), slot_(std::move(slot)) {}

    NSSInitContext* context_;
    NssSlotPtr slot_;
};
