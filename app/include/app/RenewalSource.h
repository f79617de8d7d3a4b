#pragma once

#include <string>

#include "app/StoreKinds.h"
#include "certs/CertificateSet.h"
#include "common/SecretString.h"

class PKCS11Base;
struct TokenContent;

// Where the old certificates live and how to reach them. The kind that read them is `kind`;
// what differs between kinds is asked of its registration (StoreKindFor), never of which
// members are filled. Exactly one of three shapes is filled: the personal store
// (storeCertificates), a PFX/P12 file (pfxPath, pfxPassword, storeCertificates with its one
// candidate) or the card (pkcs11, tokenContent).
// Every pointer is borrowed: the run (RenewalRun) owns the module, the token content, the
// candidate set and the password, and keeps them alive longer than this record.
struct RenewalSource {
    StoreKindId kind = StoreKindId::NssDatabase;
    PKCS11Base* pkcs11 = nullptr;  // card: the loaded module, logged in (none for a look)
    const TokenContent* tokenContent = nullptr;         // card: the objects read after login
    std::string pfxPath;                                // PFX: full path (UTF-8), else empty
    const SecretString* pfxPassword = nullptr;          // PFX: nullptr when the file opens
                                                        // without a password; may be empty
    const CertificateSet* storeCertificates = nullptr;  // store: candidates; PFX: the one
    std::string tokenLabel;                             // card: the token's label
    std::string storeLocation;  // personal store: the database it was read from, for reports

    static RenewalSource ForPersonalStore(const CertificateSet& candidates);
    static RenewalSource ForPfxFile(std::string path, const SecretString* password,
                                    const CertificateSet& candidate);
    static RenewalSource ForCard(PKCS11Base& module, const TokenContent& content);
    // A look: the token was read in a process of the module's own, none is loaded here.
    static RenewalSource ForCard(const TokenContent& content);
};
