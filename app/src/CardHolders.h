#pragma once

#include "pkcs11/PKCS11Base.h"

// The card's session for one run: closed when the holder goes, if still open. The module
// outlives the holder (the run releases it later).
class CardSession {
  public:
    explicit CardSession(PKCS11Base& card) : card_(card) {}
    ~CardSession() {
        if (card_.HasSession()) card_.CloseSession();
    }
    CardSession(const CardSession&) = delete;
    CardSession& operator=(const CardSession&) = delete;

    bool Open() {
        card_.OpenSession(true);
        return card_.HasSession();
    }

  private:
    PKCS11Base& card_;
};

// The user's login for one run: logged out when the holder goes, if still logged in. It
// keeps the module's answer to the last attempt, which tells a wrong PIN from other
// failures.
class CardLogin {
  public:
    explicit CardLogin(PKCS11Base& card) : card_(card) {}
    ~CardLogin() {
        if (card_.IsLoggedIn()) card_.Logout();
    }
    CardLogin(const CardLogin&) = delete;
    CardLogin& operator=(const CardLogin&) = delete;

    bool LogIn(PinBytes pin) {
        lastResult_ = CKR_OK;
        card_.Login(pin, false, &lastResult_);
        return card_.IsLoggedIn();
    }
    CK_RV LastResult() const { return lastResult_; }

  private:
    PKCS11Base& card_;
    CK_RV lastResult_ = CKR_OK;
};
