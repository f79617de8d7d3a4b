#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

#include "stores/ChangeResult.h"
#include "stores/Pkcs12Password.h"

// Writes, beside the PKCS#12 file at `pfxPath`, a new file that holds the same private
// key and CA certificates with `newCertificate` in place of the old certificate, provided
// the file still holds the certificate whose fingerprint is `expectedOldFingerprint`. The
// new file is "<base>_<YYYYMMDD of the new notAfter><extension>" in the same folder,
// protected with the password form that opened the old file; an existing file of that
// name is replaced. The old file is never changed. On success `newPfxPath` receives the
// new path; on failure it is left unchanged and no file is left behind.
// When given, `result` receives what failed and why.
// `pathAuthorities`: the CA certificates of the path that verified the renewal; the new
// file's chain starts with those of them that are neither roots nor already in the old
// file's chain, followed by the old chain as it was (other certificates signed by the old
// issuing CA may still need it).
bool RewritePkcs12File(const std::string& pfxPath, const Pkcs12Password& pfxPassword,
                       X509* newCertificate, std::string& newPfxPath,
                       std::string expectedOldFingerprint, ChangeResult* result = nullptr,
                       const std::vector<X509*>& pathAuthorities = {});

// The new file's path for a certificate valid until `notAfter`, or nullopt when the name
// does not fit the file system's limits (NAME_MAX for the name, PATH_MAX for the path).
std::optional<std::string> RenewedPkcs12Path(const std::string& pfxPath, const ASN1_TIME* notAfter);
