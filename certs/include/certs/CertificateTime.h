#pragma once

#include <openssl/asn1.h>

#include <string>

// A certificate time as GeneralizedTime text: a UTCTime gets its century prepended (20 when
// the first digit is below 5, else 19), a GeneralizedTime is copied unchanged (fractional
// seconds or an offset stay). Empty when the time is missing or not a valid time.
// Callers compare the first 8 (date) or 14 (date and time) characters as text.
std::string GetGeneralizedTimeText(const ASN1_TIME* time);
