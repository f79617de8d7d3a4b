#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

// A SoftHSM2 token of its own: a private token directory and configuration file (made
// current through SOFTHSM2_CONF for this process and the tools it starts) and one token
// initialized with softhsm2-util. SoftHSM2 gives the token a random slot ID and always
// lists an extra uninitialized slot, so callers find the token by its label.
class SoftHsmToken {
  public:
    static constexpr const char* kModulePath = "/usr/lib/softhsm/libsofthsm2.so";

    explicit SoftHsmToken(std::string label = "CertRefresh Test", std::string userPin = "123456",
                          std::string soPin = "12345678");
    // Another token beside `first`, in its configuration: one module, a slot each.
    SoftHsmToken(const SoftHsmToken& first, std::string label, std::string userPin,
                 std::string soPin = "12345678");
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    const std::string& label() const { return label_; }
    const std::string& userPin() const { return userPin_; }
    const std::string& soPin() const { return soPin_; }
    // A path inside the token's private directory, for files handed to the tools.
    std::string File(const std::string& name) const { return (directory_ / name).string(); }

    // pkcs11-tool on this token, logged in with the user PIN; throws when it fails.
    std::string Pkcs11Tool(const std::vector<std::string>& arguments) const;
    // Writes a DER file as an object (--type cert, privkey, pubkey or data).
    void WriteObject(const std::string& file, const std::string& type, const std::string& idHex,
                     const std::string& objectLabel) const;
    std::string ListObjects() const;

  private:
    TestSupport::TempDir directory_;
    std::string label_;
    std::string userPin_;
    std::string soPin_;
    bool ownsConfiguration_ = true;
};
