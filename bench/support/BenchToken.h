#pragma once

// A SoftHSM2 token prepared once for a benchmark program, in a folder of its own (removed at
// exit), and the helpers the card benchmarks share.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "certs/OpenSslPtr.h"
#include "pkcs11/PKCS11V220.h"

namespace BenchSupport {

constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kTokenLabel = "Bench token";
constexpr const char* kTokenPin = "123456";

// Runs a program without a shell, its input empty and its output discarded, with the
// environment entries given ("NAME=value") in place of the program's own; the exit code, or
// -1.
int Run(const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment = {});

// A self-signed certificate "Bench certificate <serial>" for `key`, valid for a year.
X509Ptr SelfSigned(EVP_PKEY* key, int serial);

// The module loaded, the bench token's slot chosen, a session open and the user logged in.
std::unique_ptr<PKCS11V220> OpenLoggedIn();
void Close(std::unique_ptr<PKCS11V220>& layer);

// A token made in a temporary folder (SOFTHSM2_CONF points at it while the program runs) and
// filled once through the token layer's own create operations by `fill`.
class BenchToken {
  public:
    explicit BenchToken(const std::function<void(PKCS11V220&)>& fill);
    ~BenchToken();
    BenchToken(const BenchToken&) = delete;
    BenchToken& operator=(const BenchToken&) = delete;

    const std::filesystem::path& Folder() const { return directory_; }
    // Keeps the token's files as they are now, and puts them back later: a benchmark that
    // changes the token starts every iteration from the same content.
    void Keep();
    void Restore();

  private:
    std::filesystem::path directory_;
};

}  // namespace BenchSupport
