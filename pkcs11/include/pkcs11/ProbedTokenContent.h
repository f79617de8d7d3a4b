#pragma once

#include <map>
#include <memory>

#include "pkcs11/ModuleProbe.h"
#include "pkcs11/TokenContent.h"

// What the module's helper process read of a token (ReadModuleTokens), as the search in
// this process would have built it: the certificates, public keys and private keys (no data
// objects, no sizes: a look needs neither), and each certificate's CKA_CERTIFICATE_CATEGORY
// where the module has one.
struct ProbedTokenContent {
    std::unique_ptr<TokenContent> content;
    std::map<CK_OBJECT_HANDLE, CK_ULONG> certificateCategories;
};

ProbedTokenContent TokenContentOf(const ProbedToken& token);
