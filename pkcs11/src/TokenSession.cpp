#include "pkcs11/TokenSession.h"

TokenSession::~TokenSession() {
    if (card_.IsLoggedIn()) card_.Logout();
    if (card_.HasSession()) card_.CloseSession();
}

CK_RV TokenSession::Open(bool readWrite) {
    lastResult_ = card_.OpenSessionResult(readWrite);
    return lastResult_;
}

CK_RV TokenSession::LogIn(PinBytes pin) {
    if (card_.IsLoggedIn()) return lastResult_ = CKR_USER_ALREADY_LOGGED_IN;
    // Stays when the module could not be asked at all (no function list).
    lastResult_ = CKR_GENERAL_ERROR;
    card_.Login(pin, false, &lastResult_);
    return lastResult_;
}
