#pragma once

#include <openssl/pkcs12.h>

#include <memory>
#include <string>

#include "certs/OpenSslPtr.h"
#include "stores/Pkcs12Password.h"

struct Pkcs12Deleter {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Deleter>;

enum class Pkcs12ReadStatus { Ok, CannotOpen, NotPkcs12 };

struct Pkcs12ReadResult {
    Pkcs12ReadStatus status = Pkcs12ReadStatus::CannotOpen;
    Pkcs12Ptr container;
};

// Reads and decodes a PKCS#12 file; the file is closed again before returning.
Pkcs12ReadResult ReadPkcs12File(const std::string& path);

// What a PKCS#12 file holds: its first private key, the certificate that matches that
// key (none when there is no key or no matching certificate), and the other
// certificates in the order the file lists them, with the friendly name and local key
// identifier of their bags kept on them.
struct Pkcs12Content {
    EvpPkeyPtr key;
    X509Ptr certificate;
    X509StackPtr caCertificates;
};

// Parses the container with the password bytes: through the library's parser when the
// file has an integrity MAC, otherwise by unpacking and decrypting its safes. False when
// the password does not open it or the content cannot be decoded.
bool ParsePkcs12(PKCS12* container, const Pkcs12PasswordBytes& password, Pkcs12Content& content);

// Reads, probes with the kept password's forms and parses a file in one step.
struct Pkcs12FileContent {
    Pkcs12ReadStatus status = Pkcs12ReadStatus::CannotOpen;
    std::optional<Pkcs12PasswordForm> form;  // unset when no form opened it
    bool parsed = false;
    Pkcs12Content content;
};
Pkcs12FileContent ReadPkcs12FileContent(const std::string& path, const Pkcs12Password& password);
