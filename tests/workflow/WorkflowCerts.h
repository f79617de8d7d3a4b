#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "certs/OpenSslPtr.h"
#include "support/CertFactory.h"

// Issuing authorities and user certificates for the workflow tests. Keys come from the
// shared test key pool, so a renewed certificate for the same index has the same key.
struct TestAuthority {
    X509Ptr certificate;
    EVP_PKEY* key = nullptr;
};

// An authority whose name is one of the accepted issuers ("Ardenta Issuing CA 03").
TestAuthority AcceptedAuthority();
// An authority the workflow does not accept.
TestAuthority OtherAuthority();

// A user certificate for `key` issued by `authority`, valid from `daysBefore` days ago for
// `daysAfter` days from now.
X509Ptr IssueUserCertificate(const TestAuthority& authority, EVP_PKEY* key,
                             const std::string& commonName, int daysBefore, int daysAfter,
                             std::optional<unsigned> keyUsage = std::nullopt);

// A PKCS#12 file written by the openssl command: the key and certificate, protected with
// `password` ("" for the empty password); nullopt writes a file without any protection
// (nothing encrypted, no MAC). `mac` false leaves the integrity MAC out; `caCertificate`,
// when given, goes in as well.
// A PKCS#12 file holding the key, the certificate and `chain`, protected with `password`
// (the empty one by default), written with OpenSSL's defaults.
void WritePkcs12WithChain(const std::filesystem::path& file, EVP_PKEY* key, X509* certificate,
                          const std::vector<X509*>& chain, const char* password = "");

void WritePkcs12WithOpenssl(const std::filesystem::path& file, EVP_PKEY* key, X509* certificate,
                            const std::optional<std::string>& password, bool mac = true,
                            X509* caCertificate = nullptr);
