#pragma once

#include <openssl/x509.h>

#include <ctime>

// The one answer to "is this certificate valid at that moment". A certificate is valid from
// its notBefore (inclusive) up to its notAfter (exclusive): at the very second of notAfter it
// has expired. A time the library cannot compare counts as not deciding, so it neither makes
// the certificate not yet valid nor expired.

// notAfter is at or before `when`.
bool IsExpiredAt(const X509* certificate, std::time_t when);
// notBefore is not after `when` and notAfter is after it.
bool IsValidAt(const X509* certificate, std::time_t when);

bool IsExpiredNow(const X509* certificate);
bool IsValidNow(const X509* certificate);
