#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AcceptedIssuerNames.h"
#include "app/CertificateCheck.h"
#include "app/RenewalSource.h"
#include "certs/CertificateSet.h"
#include "pkcs11/PKCS11Base.h"
#include "pkcs11/TokenContent.h"

// What the check read from one store (one token, for a card): its candidates and their key
// identifiers, and a renewal source over them for pairing. Not movable: the source points
// into the members.
struct CollectedStore {
    CollectedStore() = default;
    CollectedStore(const CollectedStore&) = delete;
    CollectedStore& operator=(const CollectedStore&) = delete;

    CheckStore store;
    std::string name;
    std::shared_ptr<PKCS11Base> module;  // card: shared by the module's tokens
    std::unique_ptr<TokenContent> tokenContent;
    OwnedCertificateSet candidates;
    // The store's other certificates (its CA certificates): issuers at hand for the rule.
    OwnedCertificateSet issuerCertificates;
    KeyIdentifierSet keyIdentifiers;
    RenewalSource source;
    // PFX file: a renewed file beside it ("<name>_<YYYYMMDD>.<ext>") that holds the same key
    // with a later certificate; empty when there is none.
    std::string renewedBeside;
};

struct CollectedStores {
    std::vector<std::unique_ptr<CollectedStore>> stores;
};

// Reads every store of the request without asking for a secret. A store that cannot be read
// adds a not-checked row to `notChecked`.
CollectedStores CollectCheckStores(const CheckRequest& request, const IssuerNameSet& issuers,
                                   std::vector<CheckedCertificate>& notChecked);

// The personal-store databases to look at: the one given, or else the user's databases
// that exist.
std::vector<CheckStore> PersonalStoresToCheck(const std::optional<std::string>& nssDatabase);
