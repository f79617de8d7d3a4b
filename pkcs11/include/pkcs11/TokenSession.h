#pragma once

#include "pkcs11/PKCS11Base.h"

// A session on the selected slot of a card object, and the user's login in it: what was
// opened is closed, and what was logged in is logged out, when the guard goes, in that
// order and on every path. The look (read-only, no login) and the renewal (read/write,
// logged in for the rest of the run) hold their sessions the same way. The card object
// outlives the guard.
class TokenSession {
  public:
    explicit TokenSession(PKCS11Base& card) : card_(card) {}
    ~TokenSession();
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;

    // Opens the session; the module's answer (CKR_OK when it is open).
    CK_RV Open(bool readWrite);
    // Logs the user in (no PIN: the reader's PIN pad asks); the module's answer, which tells
    // a wrong PIN (CKR_PIN_INCORRECT) from other failures.
    CK_RV LogIn(PinBytes pin);

    bool IsOpen() const { return card_.HasSession(); }
    bool IsLoggedIn() const { return card_.IsLoggedIn(); }
    // The module's answer to the last attempt to open or log in.
    CK_RV LastResult() const { return lastResult_; }

  private:
    PKCS11Base& card_;
    CK_RV lastResult_ = CKR_OK;
};
