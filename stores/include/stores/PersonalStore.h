#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stores/KeyProviderInfo.h"

// One certificate handed out by a personal store: an entry of the store, or a
// free-standing context made from DER bytes that belongs to no store yet. A context is
// only understood by the store that made it.
class StoreCertificate {
  public:
    virtual ~StoreCertificate() = default;
    virtual const std::vector<unsigned char>& Der() const = 0;
};
using StoreCertificatePtr = std::unique_ptr<StoreCertificate>;

using Sha1Hash = std::array<unsigned char, 20>;

// The current user's personal certificate store, with the operations that collecting
// candidates, replacing certificates and tidying after a card renewal need.
//
// Every operation records its outcome: LastError() is 0 after a success and the
// platform's error number after a failure (for the NSS backend NSS's negative codes,
// whose text GetSystemErrorText gives). Contexts are independent values: they may be
// kept, compared and released in any order, also after the store was closed.
class PersonalStore {
  public:
    virtual ~PersonalStore() = default;
    PersonalStore(const PersonalStore&) = delete;
    PersonalStore& operator=(const PersonalStore&) = delete;

    long LastError() const { return lastError_; }
    // The library call that failed last (for NSS: "PK11_ImportCert", ...); empty after a
    // success or when the store does not say.
    const std::string& LastCall() const { return lastCall_; }

    // The entry after `previous` in the store's own order (the first for nullptr);
    // nullptr at the end (LastError 0) or on failure.
    virtual StoreCertificatePtr Next(const StoreCertificate* previous) = 0;

    // The next entry after `previous` (from the start for nullptr) whose DER has this
    // SHA-1 hash; nullptr with an error number when there is none.
    virtual StoreCertificatePtr FindBySha1(const Sha1Hash& hash,
                                           const StoreCertificate* previous) = 0;

    // The key-provider record of an entry or context; none, with an error number, when
    // the certificate has no private key association.
    virtual std::optional<KeyProviderInfo> GetKeyProviderInfo(const StoreCertificate& context) = 0;

    // A free-standing context for DER bytes; nullptr when they are not a certificate.
    virtual StoreCertificatePtr CreateContext(const std::vector<unsigned char>& der) = 0;

    // Attaches a key-provider record to a context.
    virtual bool SetKeyProviderInfo(StoreCertificate& context, const KeyProviderInfo& info) = 0;

    // Adds the context to the store as a new entry, even if an equal certificate is
    // already there; the entry takes the context's key-provider record.
    virtual bool AddAlways(const StoreCertificate& context) = 0;

    // Adds a certification authority's certificate (DER) as an entry of its own: no key, no
    // trust of its own (it only lets clients build a path to a root trusted elsewhere).
    // Succeeds without a change when the store already holds it; `added` (may be null)
    // tells whether an entry was made.
    virtual bool AddAuthority(const std::vector<unsigned char>& der, bool* added) = 0;

    // Removes the entry; the context is released whatever the result.
    virtual bool Delete(StoreCertificatePtr context) = 0;

    // Releases the store; further operations fail. Also done by the destructor.
    virtual bool Close() = 0;

    // The provider names under which this store reports keys held in software.
    virtual std::vector<std::string> SoftwareProviderNames() const = 0;

  protected:
    PersonalStore() = default;
    bool Succeed() {
        lastError_ = 0;
        lastCall_.clear();
        return true;
    }
    bool Fail(long error, std::string call = {}) {
        lastError_ = error;
        lastCall_ = std::move(call);
        return false;
    }

  private:
    long lastError_ = 0;
    std::string lastCall_;
};
using PersonalStorePtr = std::unique_ptr<PersonalStore>;

// Opens a personal store; nullptr with `error` set on failure.
using PersonalStoreOpener = std::function<PersonalStorePtr(long& error)>;

// The current user's personal store: the NSS database (see NssPersonalStore.h), opened for
// changing it, or only for reading it (collecting candidates never writes anything).
PersonalStorePtr OpenPersonalStore(long& error);
PersonalStorePtr OpenPersonalStoreForReading(long& error);

// Where the personal store lives (its folder), for messages.
std::string PersonalStoreLocation();

// True when `error` means the user cancelled a prompt while the store was opened.
bool IsUserCancelledError(long error);

// True when `error` means the store does not exist on this machine at all (for the NSS
// store: its folder is missing or holds no database).
bool IsMissingStoreError(long error);
