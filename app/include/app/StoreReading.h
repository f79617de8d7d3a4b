#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/RenewalSource.h"
#include "app/RunOwned.h"
#include "certs/CertificateSet.h"
#include "common/SecretString.h"

class PKCS11Base;
struct TokenContent;

// What reading one store found and holds: the candidates with where their key is (the
// renewal source), the CA certificates the store keeps (the issuers at hand), the key
// identifiers to look up, and for a card the module, session, login and objects read.
// Members are destroyed in reverse order of declaration: the source (which borrows the
// others) first, the module last. Not movable: the source points into the members.
struct StoreReading {
    StoreReading() = default;
    StoreReading(const StoreReading&) = delete;
    StoreReading& operator=(const StoreReading&) = delete;

    std::string name;      // for people: the database's name, the file, the token's label
    std::string location;  // the NSS database folder, the PFX file or the card's module

    RunResource storeLock;  // a renewal: no other renewal changes the store meanwhile
    std::shared_ptr<PKCS11Base> pkcs11Module;  // card: the loaded module (a look shares it)
    RunResource session;                       // closes the session if still open
    RunResource login;                         // logs the user out if still logged in
    RunOwned<TokenContent> tokenContent;       // card: the objects read
    // PFX file: the password it opened with. Absent (it opens without one) and empty (it
    // opens with the empty password) are different.
    std::optional<SecretString> pfxPassword;
    OwnedCertificateSet candidates;
    // The store's other certificates (its CA certificates): the issuers at hand.
    OwnedCertificateSet issuerCertificates;
    KeyIdentifierSet keyIdentifiers;
    // PFX file: a renewed file beside it ("<name>_<YYYYMMDD>.<ext>") that holds the same key
    // with a later certificate; empty when there is none (filled by a look only).
    std::string renewedBeside;
    std::optional<RenewalSource> source;  // borrows the members above
};
