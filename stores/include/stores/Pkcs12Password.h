#pragma once

#include <openssl/pkcs12.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/SecretString.h"

// The password of a PKCS#12 file in one of its three forms: absent (std::nullopt, no
// password at all), empty ("") or typed (the UTF-8 text the user typed). Absent and
// empty are different passwords.
using Pkcs12Password = std::optional<SecretString>;

// How a password's bytes became the key-derivation input that opened a file:
// - Absent, Empty: the two probes;
// - Typed: the UTF-8 bytes widened byte by byte into UTF-16 (the historical form that
//   files written by this program use);
// - TypedUtf16: the text in standard UTF-16 (files exported by other programs with a
//   non-ASCII password).
enum class Pkcs12PasswordForm { Absent, Empty, Typed, TypedUtf16 };

// The byte string handed to OpenSSL for one form of a password. OpenSSL converts UTF-8
// to UTF-16 for key derivation; the Typed form is therefore passed re-encoded, each
// byte as the code point U+00XX, so that OpenSSL's conversion yields the widened bytes.
// The bytes are wiped when the object goes.
class Pkcs12PasswordBytes {
  public:
    Pkcs12PasswordBytes(Pkcs12PasswordForm form, const Pkcs12Password& password);
    Pkcs12PasswordBytes(const Pkcs12PasswordBytes&) = delete;
    Pkcs12PasswordBytes& operator=(const Pkcs12PasswordBytes&) = delete;

    // nullptr for the absent form.
    const char* data() const { return absent_ ? nullptr : bytes_.c_str(); }
    int length() const { return static_cast<int>(bytes_.size()); }
    Pkcs12PasswordForm form() const { return form_; }

  private:
    Pkcs12PasswordForm form_;
    bool absent_;
    SecretString bytes_;
};

// Each byte of `bytes` as the UTF-8 encoding of U+00XX (bytes below 0x80 unchanged).
SecretString WidenPasswordBytes(std::string_view bytes);

// The forms a kept password stands for, in the order they are tried: absent -> Absent;
// "" -> Empty; typed -> Typed, then TypedUtf16 when the text is not plain ASCII.
std::vector<Pkcs12PasswordForm> CandidateForms(const Pkcs12Password& password);

// True when the bytes open the container: its integrity MAC checks, or, for a file
// without a MAC, every encrypted part decrypts and parses with them.
bool Pkcs12PasswordOpens(PKCS12* container, const Pkcs12PasswordBytes& password);

// The first of the password's candidate forms that opens the container.
std::optional<Pkcs12PasswordForm> FindPkcs12PasswordForm(PKCS12* container,
                                                         const Pkcs12Password& password);

// The whole probe of a file: absent, then empty, then (when given) the typed text.
// Returns the kept password (the form's value) and the form, or nullopt.
struct FoundPkcs12Password {
    Pkcs12Password password;
    Pkcs12PasswordForm form;
};
std::optional<FoundPkcs12Password> ProbePkcs12Password(PKCS12* container,
                                                       const Pkcs12Password& typed);
