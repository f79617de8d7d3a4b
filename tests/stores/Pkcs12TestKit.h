#pragma once

// Keys, certificates and PKCS#12 files for the PKCS#12 tests.

#include <openssl/pkcs12.h>

#include <optional>
#include <ostream>
#include <string>

#include "StoresTestKit.h"
#include "stores/Pkcs12File.h"
#include "stores/Pkcs12Password.h"

namespace StoresTest {

// How a test password is kept by the program and how the openssl command is given it.
struct PasswordCase {
    const char* name;
    std::optional<std::string> kept;  // absent, empty or the typed UTF-8 text
    std::string opensslBytes;  // the bytes that make the openssl command derive the same keys

    // The password as the program keeps it.
    Pkcs12Password Kept() const {
        return kept ? Pkcs12Password(SecretString(*kept)) : std::nullopt;
    }
};
inline void PrintTo(const PasswordCase& c, std::ostream* os) {
    *os << c.name;
}

// The identity the PKCS#12 tests rewrite: one key, its old and renewed certificates, two
// CA certificates (in this order in the old file) and a certificate for another key.
struct Pkcs12Identity {
    explicit Pkcs12Identity(const fs::path& folder, KeyKind kind = KeyKind::Ec);

    fs::path keyPem, oldPem, newPem, caPems;
    EvpPkeyPtr key;
    X509Ptr old, renewed, foreign, ca1, ca2;
};

// Writes the old file: with the openssl command (legacy algorithms, friendly names
// "My Cert", "Root One" and "Second CA"), or through the library for the absent form,
// which the command cannot write.
void WriteOldPkcs12(const Pkcs12Identity& identity, const PasswordCase& password,
                    const fs::path& path, const std::vector<std::string>& extra = {});

// `openssl pkcs12 -info -legacy -nodes` with the bytes.
ProcessResult OpensslInfo(const fs::path& path, const std::string& bytes);

// The lines of -info output that name algorithms, iterations and the MAC.
std::vector<std::string> AlgorithmLines(const std::string& infoErrors);

Pkcs12Ptr LoadPkcs12(const fs::path& path);

// YYYYMMDD of a certificate's notAfter.
std::string NotAfterDate(X509* certificate);

}  // namespace StoresTest
