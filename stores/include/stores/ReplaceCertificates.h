#pragma once

#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "certs/CertificateSet.h"
#include "stores/ChangeResult.h"
#include "stores/PersonalStore.h"

// Old fingerprint text -> new fingerprint text, ascending by the old one.
using ReplacementMap = std::map<std::string, std::string>;
// Old fingerprint text -> the CA certificates of the path that verified its renewal
// (borrowed), issuing CA first.
using PathAuthorityMap = std::map<std::string, std::vector<X509*>>;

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

// The same with a result per chosen change (by old fingerprint): done, or the call that
// failed and why. A store that does not open fails every change with the open's reason;
// a cancelled password prompt returns no results and sets `cancelled`. Failures go to the
// event log and into the results only: whoever asked tells the person.
//
// Once a renewal is in the store (added now or found there), the CA certificates of its
// path in `authorities` that are not roots are added beside it without trust, each unless
// the store holds it already. A CA certificate the store refuses leaves the renewal done:
// a warning event names it and the store's reason.
ChangeResults ApplyStoreReplacements(const ReplacementMap& chosen, const NewCertificateMap& renewed,
                                     const PersonalStoreOpener& open, bool* cancelled = nullptr,
                                     const PathAuthorityMap& authorities = {});
