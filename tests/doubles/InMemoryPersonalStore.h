#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stores/PersonalStore.h"

// Provider names this double reports keys under, as a platform store with named key
// providers does: three that hold keys in software and one for a smart card's copies.
inline constexpr const char* kMsEnhancedProvider = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr const char* kMsStrongProvider = "Microsoft Strong Cryptographic Provider";
inline constexpr const char* kMsEnhancedRsaAesProvider =
    "Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr const char* kMsEnhancedRsaAesProviderPrototype =
    "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
inline constexpr const char* kMsSmartCardProvider = "Microsoft Base Smart Card Crypto Provider";

// The software providers, with the AES provider's older name when not `vistaOrLater`.
std::vector<std::string> WindowsSoftwareProviderNames(bool vistaOrLater);

// A personal store held in memory, with the Windows provider names, for exercising the
// replacement logic without a platform store. Failures of single operations can be
// injected per certificate.
struct InMemoryStoreContent {
    struct Entry {
        std::vector<unsigned char> der;
        std::optional<KeyProviderInfo> keyProvider;
        unsigned long id = 0;  // order of addition; enumeration follows it
    };

    std::vector<Entry> entries;
    unsigned long nextId = 1;

    // Whether the store behaves as on Vista or later (decides the AES provider's name).
    bool vistaOrLater = true;

    // Injected failures: the error number an operation fails with.
    long openError = 0;
    std::map<std::string, long> addErrors;     // by fingerprint of the certificate added
    std::map<std::string, long> deleteErrors;  // by fingerprint of the entry deleted
    long createContextError = 0;
    long setKeyProviderError = 0;

    // Appends an entry, as importing a certificate would.
    void Add(std::vector<unsigned char> der, std::optional<KeyProviderInfo> keyProvider);
    // The entries whose DER has this fingerprint, in store order.
    std::vector<const Entry*> FindByFingerprint(const std::string& fingerprint) const;
};

// Error numbers the in-memory store reports (the Windows values of the same meaning).
inline constexpr long kInMemoryNotFound = static_cast<long>(0x80092004L);     // CRYPT_E_NOT_FOUND
inline constexpr long kInMemoryBadEncoding = static_cast<long>(0x80093102L);  // CRYPT_E_ASN1_BADTAG
inline constexpr long kInMemoryInvalidContext = static_cast<long>(0x80070057L);  // E_INVALIDARG

// Opens a view of the content; the content outlives every view.
PersonalStorePtr OpenInMemoryPersonalStore(std::shared_ptr<InMemoryStoreContent> content,
                                           long& error);
PersonalStoreOpener InMemoryPersonalStoreOpener(std::shared_ptr<InMemoryStoreContent> content);
