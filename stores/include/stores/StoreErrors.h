#pragma once

#include <string>
#include <string_view>

// The symbolic name of an error number of the stores: NSS's own (SEC_ERROR_BAD_DATABASE,
// PR_FILE_NOT_FOUND_ERROR, ...) or the C library's (ENOENT); empty when it has none.
std::string StoreErrorName(long error);

// Reports a failed store call as "<call> error: <number> (<name>)" (the name when the number
// has one), as a warning or an error, with the system's description in a message box when
// asked.
void ReportStoreError(std::string_view call, long error, bool showMessageBox, bool warning = false);
// The event text ReportStoreError writes, for a caller that reports it otherwise (a pass
// over many certificates reports each text a few times only).
std::string StoreErrorText(std::string_view call, long error);

// Why a store call failed, for a change's result: "<call> error: <number> (<name>): <the
// system's description>".
std::string StoreErrorReason(std::string_view call, long error);

// The call in which the last failed open of a store on this thread failed ("NSS_InitContext",
// "PK11_Authenticate", ...); taking it clears it. "open" when no store said.
std::string TakeStoreOpenCall();
// Notes the failing call of an open, for TakeStoreOpenCall.
void NoteStoreOpenCall(std::string_view call);

// Reports a failed open of a personal store (see TakeStoreOpenCall).
void ReportStoreOpenError(long error, bool showMessageBox, bool warning = false);
