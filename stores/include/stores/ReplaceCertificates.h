#pragma once

#include <openssl/x509.h>

#include <map>
#include <string>

#include "certs/CertificateSet.h"
#include "stores/PersonalStore.h"

// Old fingerprint text -> new fingerprint text, ascending by the old one.
using ReplacementMap = std::map<std::string, std::string>;

// Replaces each chosen old certificate of the personal store by its renewed certificate,
// bound to the same private key. Reports every failure (event log and message box) and returns
// the replacements done.
ReplacementMap ReplaceCertificatesInStore(const ReplacementMap& chosen,
                                          const NewCertificateMap& renewed);
// The same on the store that `open` opens. When the person cancels the store's password prompt
// nothing is reported and `cancelled`, when given, is set.
ReplacementMap ReplaceCertificatesInStore(const ReplacementMap& chosen,
                                          const NewCertificateMap& renewed,
                                          const PersonalStoreOpener& open,
                                          bool* cancelled = nullptr);
