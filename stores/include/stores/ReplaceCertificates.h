#pragma once

#include <openssl/x509.h>

#include <map>
#include <string>

#include "certs/CertificateSet.h"
#include "stores/PersonalStore.h"

// Old fingerprint text -> new fingerprint text, ascending by the old one.
using ReplacementMap = std::map<std::string, std::string>;

// Replaces each chosen old certificate of the personal store by its renewed certificate,
// bound to the same private key; renewed signing-only RSA certificates move to the
// AES-capable provider. Reports every failure (event log and message box) and returns
// the replacements done.
ReplacementMap ReplaceCertificatesInStore(const ReplacementMap& chosen,
                                          const NewCertificateMap& renewed);
// The same on the store that `open` opens, with the provider names of the given Windows
// generation. When the person cancels the store's password prompt nothing is reported and
// `cancelled`, when given, is set.
ReplacementMap ReplaceCertificatesInStore(const ReplacementMap& chosen,
                                          const NewCertificateMap& renewed,
                                          const PersonalStoreOpener& open, bool vistaOrLater,
                                          bool* cancelled = nullptr);

// Whether the current provider names apply: always on Linux.
bool IsVistaOrLater();

// Old provider name -> provider that a renewed signing certificate's key moves to.
std::map<std::string, std::string> BuildProviderUpgradeTable(bool vistaOrLater);

// A key usage extension with some bits set, none but digitalSignature and
// nonRepudiation, on an RSA key.
bool IsSigningOnlyRsaCertificate(X509* certificate);
