#pragma once

#include <openssl/pkcs12.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certs/OpenSslPtr.h"
#include "stores/Pkcs12Password.h"

struct Pkcs12Deleter {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Deleter>;

enum class Pkcs12ReadStatus { Ok, CannotOpen, NotPkcs12, TooManyIterations };

struct Pkcs12ReadResult {
    Pkcs12ReadStatus status = Pkcs12ReadStatus::CannotOpen;
    Pkcs12Ptr container;
    std::string openError;             // CannotOpen: "<path>: <reason>"
    std::uint64_t iterationCount = 0;  // TooManyIterations: the count refused
};

// Reads and decodes a PKCS#12 file; the file is closed again before returning. Only a
// regular file is read, and opening it never waits (a FIFO is refused at once). A file
// whose MAC or encrypted safes ask for more than kMaxPkcs12Iterations rounds is refused
// (TooManyIterations) before any key is derived.
Pkcs12ReadResult ReadPkcs12File(const std::string& path);

// What a PKCS#12 file holds: its first private key, the certificate that matches that
// key (none when there is no key or no matching certificate), and the other
// certificates in the order the file lists them, with the friendly name and local key
// identifier of their bags kept on them; the key's bag's friendly name (UTF-8) and local
// key identifier when it has them.
struct Pkcs12Content {
    EvpPkeyPtr key;
    std::optional<std::string> keyFriendlyName;
    std::optional<std::vector<unsigned char>> keyLocalKeyId;
    X509Ptr certificate;
    X509StackPtr caCertificates;
};

// Parses the container with the password bytes a probe found (FindPkcs12PasswordForm,
// ProbePkcs12Password): its safes are unpacked and decrypted; the MAC, already checked by
// the probe, is not computed again. False when some part does not decrypt or decode, or
// when an encryption asks for more than kMaxPkcs12Iterations rounds: then that count is
// put into `refusedIterations` (when given) and nothing is derived with it.
bool ParsePkcs12(PKCS12* container, const Pkcs12PasswordBytes& password, Pkcs12Content& content,
                 std::optional<std::uint64_t>* refusedIterations = nullptr);

// Reads, probes with the kept password's forms and parses a file in one step.
struct Pkcs12FileContent {
    Pkcs12ReadStatus status = Pkcs12ReadStatus::CannotOpen;
    std::optional<Pkcs12PasswordForm> form;  // unset when no form opened it
    bool parsed = false;
    Pkcs12Content content;
};
Pkcs12FileContent ReadPkcs12FileContent(const std::string& path, const Pkcs12Password& password);
