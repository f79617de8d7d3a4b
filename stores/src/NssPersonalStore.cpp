#include "stores/NssPersonalStore.h"

#include <secerr.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>

#include "NssDatabase.h"
#include "stores/ProviderNames.h"
#include "stores/StoreErrors.h"

namespace {

constexpr size_t kFreeStanding = std::numeric_limits<size_t>::max();

struct SnapshotEntry {
    std::vector<unsigned char> der;
    std::string nickname;
    Sha1Hash sha1{};
    // The CKA_ID NSS gives the private key of this certificate's public key (empty when
    // the key type has none), and NSS's mark of the user's own certificates.
    std::vector<unsigned char> keyId;
    bool userMark = false;
};
using Snapshot = std::vector<SnapshotEntry>;

// A certificate as the NSS store hands it out. It holds no NSS object, so it stays
// valid after the store (and NSS) was shut down.
class NssContext : public StoreCertificate {
  public:
    const std::vector<unsigned char>& Der() const override { return der; }

    const void* owner = nullptr;
    std::shared_ptr<const Snapshot> snapshot;
    size_t index = kFreeStanding;
    std::vector<unsigned char> der;
    std::string nickname;
    std::optional<KeyProviderInfo> keyProvider;  // free-standing contexts only
};

// A private key of the software token: its object and NSS's key type.
struct SlotKey {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    KeyType type = nullKey;
};
using SlotKeys = std::map<std::vector<unsigned char>, SlotKey>;

struct PublicKeyDeleter {
    void operator()(SECKEYPublicKey* k) const { SECKEY_DestroyPublicKey(k); }
};
struct ItemDeleter {
    void operator()(SECItem* i) const { SECITEM_FreeItem(i, PR_TRUE); }
};
using ItemPtr = std::unique_ptr<SECItem, ItemDeleter>;

std::vector<unsigned char> BytesOf(const SECItem* item) {
    if (item == nullptr || item->data == nullptr) return {};
    return {item->data, item->data + item->len};
}

// The CKA_ID under which NSS keeps the private key of the certificate's public key: the
// SHA-1 hash of the public value, as NSS itself looks the key up for a certificate.
std::vector<unsigned char> KeyIdOf(CERTCertificate* certificate) {
    const std::unique_ptr<SECKEYPublicKey, PublicKeyDeleter> key(
        CERT_ExtractPublicKey(certificate));
    if (!key) return {};
    SECItem* value = nullptr;
    switch (key->keyType) {
        case rsaKey:
            value = &key->u.rsa.modulus;
            break;
        case dsaKey:
            value = &key->u.dsa.publicValue;
            break;
        case dhKey:
            value = &key->u.dh.publicValue;
            break;
        case ecKey:
            value = &key->u.ec.publicValue;
            break;
        default:
            return {};
    }
    const ItemPtr id(PK11_MakeIDFromPubKey(value));
    return BytesOf(id.get());
}

bool CarriesUserMark(const CERTCertificate* certificate) {
    const CERTCertTrust* trust = certificate->trust;
    return trust != nullptr &&
           ((trust->sslFlags | trust->emailFlags | trust->objectSigningFlags) & CERTDB_USER) != 0;
}

// Every private key of the token by CKA_ID, in one listing. Listing needs no login: the
// keys of a protected database that was not logged into are simply not there.
SlotKeys ListSlotKeys(PK11SlotInfo* slot) {
    SlotKeys keys;
    const NssPrivateKeyListPtr list(PK11_ListPrivateKeysInSlot(slot));
    if (!list) return keys;
    for (SECKEYPrivateKeyListNode* node = PRIVKEY_LIST_HEAD(list.get());
         !PRIVKEY_LIST_END(node, list.get()); node = PRIVKEY_LIST_NEXT(node)) {
        const ItemPtr id(PK11_GetLowLevelKeyIDForPrivateKey(node->key));
        std::vector<unsigned char> bytes = BytesOf(id.get());
        if (bytes.empty()) continue;
        keys.try_emplace(std::move(bytes), SlotKey{node->key->pkcs11ID, node->key->keyType});
    }
    return keys;
}

SECItem ItemOf(const std::vector<unsigned char>& bytes) {
    return {siBuffer, const_cast<unsigned char*>(bytes.data()),
            static_cast<unsigned int>(bytes.size())};
}

bool SameSubject(CERTCertificate* a, CERTCertificate* b) {
    return SECITEM_CompareItem(&a->derSubject, &b->derSubject) == SECEqual;
}

// True when `nickname` is free for `certificate`: unused, or used by its own subject.
bool NicknameFits(const std::string& nickname, CERTCertificate* certificate) {
    NssCertificatePtr holder(CERT_FindCertByNickname(CERT_GetDefaultCertDB(), nickname.c_str()));
    return !holder || SameSubject(holder.get(), certificate);
}

// A nickname for a certificate whose old nickname belongs to another subject: its own
// common name (or whole subject), made unique with " #2", " #3", ...
std::string DerivedNickname(CERTCertificate* certificate) {
    NssPortString name(CERT_GetCommonName(&certificate->subject));
    if (!name) name.reset(CERT_NameToAscii(&certificate->subject));
    const std::string base = name ? name.get() : "certificate";
    if (NicknameFits(base, certificate)) return base;
    for (int suffix = 2; suffix < 1000; ++suffix) {
        std::string candidate = base + " #" + std::to_string(suffix);
        if (NicknameFits(candidate, certificate)) return candidate;
    }
    return base;
}

class NssPersonalStore : public PersonalStore {
  public:
    NssPersonalStore(std::unique_ptr<NssDatabase> database, bool looking)
        : database_(std::move(database)), looking_(looking) {}
    ~NssPersonalStore() override { Close(); }

    StoreCertificatePtr Next(const StoreCertificate* previous) override {
        return Search(previous, nullptr);
    }

    StoreCertificatePtr FindBySha1(const Sha1Hash& hash,
                                   const StoreCertificate* previous) override {
        return Search(previous, &hash);
    }

    std::optional<KeyProviderInfo> GetKeyProviderInfo(const StoreCertificate& context) override {
        const NssContext* own = Own(&context);
        if (own == nullptr) return NoInfo(SEC_ERROR_INVALID_ARGS, "PK11_FindCertFromDERCertItem");
        if (own->index == kFreeStanding) {
            if (!own->keyProvider) return NoInfo(SEC_ERROR_NO_KEY, "PK11_KeyForCertExists");
            Succeed();
            return own->keyProvider;
        }
        // The snapshot's key ID and the token's key listing answer this without a search of
        // the database per certificate.
        const SnapshotEntry& entry = (*own->snapshot)[own->index];
        const SlotKey* key = FindKey(entry.keyId);
        if (looking_) return LookedAtKey(key != nullptr || entry.userMark, own->nickname);
        if (key == nullptr) return NoInfo(SEC_ERROR_NO_KEY, "PK11_KeyForCertExists");

        KeyProviderInfo info;
        info.containerName = own->nickname;
        info.providerName = PK11_GetTokenName(slot());
        info.providerType = static_cast<uint32_t>(key->type);
        const bool exchanges = PK11_HasAttributeSet(slot(), key->handle, CKA_DECRYPT, PR_FALSE) ||
                               PK11_HasAttributeSet(slot(), key->handle, CKA_UNWRAP, PR_FALSE) ||
                               PK11_HasAttributeSet(slot(), key->handle, CKA_DERIVE, PR_FALSE);
        info.keySpec = exchanges ? kAtKeyExchange : kAtSignature;
        Succeed();
        return info;
    }

    StoreCertificatePtr CreateContext(const std::vector<unsigned char>& der) override {
        if (!database_) return Failed(SEC_ERROR_NOT_INITIALIZED, "CERT_NewTempCertificate");
        SECItem item = ItemOf(der);
        NssCertificatePtr decoded(
            CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE));
        if (!decoded) return Failed(NssLastError(SEC_ERROR_BAD_DER), "CERT_NewTempCertificate");
        auto context = std::make_unique<NssContext>();
        context->owner = this;
        context->der = der;
        Succeed();
        return context;
    }

    bool SetKeyProviderInfo(StoreCertificate& context, const KeyProviderInfo& info) override {
        auto* own = const_cast<NssContext*>(Own(&context));
        // NSS keeps no such record with a stored certificate: only a context that is
        // about to be added can carry one.
        if (own == nullptr || own->index != kFreeStanding)
            return Fail(SEC_ERROR_INVALID_ARGS, "PK11_ImportCert");
        own->keyProvider = info;
        return Succeed();
    }

    bool AddAlways(const StoreCertificate& context) override {
        const NssContext* own = Own(&context);
        if (own == nullptr) return Fail(SEC_ERROR_INVALID_ARGS, "PK11_ImportCert");
        // Only the database's own software token is written through this store.
        if (own->keyProvider && own->keyProvider->providerName != PK11_GetTokenName(slot()))
            return Fail(SEC_ERROR_NO_TOKEN, "PK11_ImportCert");
        SECItem der = ItemOf(own->der);
        NssCertificatePtr certificate(
            CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &der, nullptr, PR_FALSE, PR_TRUE));
        if (!certificate) return Fail(NssLastError(SEC_ERROR_BAD_DER), "CERT_NewTempCertificate");
        if (own->keyProvider) {
            // The key is bound by its CKA_ID: a certificate for another key would be added
            // without one, so refuse it.
            CK_OBJECT_HANDLE keyHandle = CK_INVALID_HANDLE;
            NssSlotPtr keySlot(PK11_KeyForCertExists(certificate.get(), &keyHandle, nullptr));
            if (keySlot.get() != slot()) return Fail(SEC_ERROR_NO_KEY, "PK11_KeyForCertExists");
        }
        std::string nickname = own->keyProvider ? own->keyProvider->containerName : "";
        if (nickname.empty() || !NicknameFits(nickname, certificate.get()))
            nickname = DerivedNickname(certificate.get());
        if (PK11_ImportCert(slot(), certificate.get(), CK_INVALID_HANDLE, nickname.c_str(),
                            PR_FALSE) != SECSuccess)
            return Fail(NssLastError(SEC_ERROR_ADDING_CERT), "PK11_ImportCert");
        return Succeed();
    }

    bool AddAuthority(const std::vector<unsigned char>& der, bool* added) override {
        if (added != nullptr) *added = false;
        if (!database_) return Fail(SEC_ERROR_NOT_INITIALIZED, "PK11_ImportCert");
        SECItem item = ItemOf(der);
        if (NssCertificatePtr held(PK11_FindCertFromDERCertItem(slot(), &item, nullptr)); held)
            return Succeed();
        NssCertificatePtr certificate(
            CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE));
        if (!certificate) return Fail(NssLastError(SEC_ERROR_BAD_DER), "CERT_NewTempCertificate");
        // Only an intermediate: a root would become an anchor of its own only by trust,
        // which is never given here, and is left to the user.
        if (certificate->isRoot || CERT_IsCACert(certificate.get(), nullptr) == PR_FALSE)
            return Fail(SEC_ERROR_INVALID_ARGS, "CERT_IsCACert");
        // Without trust: "includeTrust" false leaves the object with no trust flags at all.
        const std::string nickname = DerivedNickname(certificate.get());
        if (PK11_ImportCert(slot(), certificate.get(), CK_INVALID_HANDLE, nickname.c_str(),
                            PR_FALSE) != SECSuccess)
            return Fail(NssLastError(SEC_ERROR_ADDING_CERT), "PK11_ImportCert");
        if (added != nullptr) *added = true;
        return Succeed();
    }

    bool Delete(StoreCertificatePtr context) override {
        const NssContext* own = Own(context.get());
        if (own == nullptr || own->index == kFreeStanding)
            return Fail(SEC_ERROR_INVALID_ARGS, "SEC_DeletePermCertificate");
        SECItem der = ItemOf(own->der);
        NssCertificatePtr certificate(PK11_FindCertFromDERCertItem(slot(), &der, nullptr));
        if (!certificate) return Fail(SEC_ERROR_UNKNOWN_CERT, "PK11_FindCertFromDERCertItem");
        if (HeldOnlyBySoftwareToken(certificate.get())) {
            // Removes the certificate and its trust; the private key stays.
            if (SEC_DeletePermCertificate(certificate.get()) != SECSuccess)
                return Fail(NssLastError(SEC_ERROR_LIBRARY_FAILURE), "SEC_DeletePermCertificate");
            return Succeed();
        }
        // A copy also lives on another token: remove only the software token's object.
        const CK_OBJECT_HANDLE handle = PK11_FindCertInSlot(slot(), certificate.get(), nullptr);
        if (handle == CK_INVALID_HANDLE) return Fail(SEC_ERROR_UNKNOWN_CERT, "PK11_FindCertInSlot");
        if (PK11_DestroyTokenObject(slot(), handle) != SECSuccess)
            return Fail(NssLastError(SEC_ERROR_LIBRARY_FAILURE), "PK11_DestroyTokenObject");
        return Succeed();
    }

    bool Close() override {
        if (!database_) return Succeed();
        long error = 0;
        const bool closed = database_->Close(error);
        database_.reset();
        return closed ? Succeed() : Fail(error, "NSS_ShutdownContext");
    }

    std::vector<std::string> SoftwareProviderNames() const override {
        return NssSoftwareProviderNames();
    }

  private:
    PK11SlotInfo* slot() const { return database_->slot(); }

    const NssContext* Own(const StoreCertificate* context) const {
        const auto* own = dynamic_cast<const NssContext*>(context);
        return database_ && own != nullptr && own->owner == this ? own : nullptr;
    }

    bool HeldOnlyBySoftwareToken(CERTCertificate* certificate) {
        NssSlotListPtr slots(PK11_GetAllSlotsForCert(certificate, nullptr));
        if (!slots) return true;
        for (PK11SlotListElement* element = PK11_GetFirstSafe(slots.get()); element != nullptr;
             element = PK11_GetNextSafe(slots.get(), element, PR_FALSE)) {
            if (element->slot != slot()) {
                PK11_FreeSlotListElement(slots.get(), element);
                return false;
            }
        }
        return true;
    }

    // The certificates of the software token, as they are now.
    std::shared_ptr<const Snapshot> TakeSnapshot() {
        auto snapshot = std::make_shared<Snapshot>();
        NssCertListPtr list(PK11_ListCertsInSlot(slot()));
        if (!list) return snapshot;
        for (CERTCertListNode* node = CERT_LIST_HEAD(list.get()); !CERT_LIST_END(node, list.get());
             node = CERT_LIST_NEXT(node)) {
            SnapshotEntry entry;
            const SECItem& der = node->cert->derCert;
            entry.der.assign(der.data, der.data + der.len);
            if (node->cert->nickname != nullptr) entry.nickname = node->cert->nickname;
            PK11_HashBuf(SEC_OID_SHA1, entry.sha1.data(), der.data, static_cast<PRInt32>(der.len));
            entry.keyId = KeyIdOf(node->cert);
            entry.userMark = CarriesUserMark(node->cert);
            snapshot->push_back(std::move(entry));
        }
        return snapshot;
    }

    StoreCertificatePtr Search(const StoreCertificate* previous, const Sha1Hash* hash) {
        if (!database_) return Failed(SEC_ERROR_NOT_INITIALIZED, "PK11_ListCertsInSlot");
        std::shared_ptr<const Snapshot> snapshot;
        size_t start = 0;
        if (previous == nullptr) {
            snapshot = TakeSnapshot();
        } else {
            const NssContext* own = Own(previous);
            if (own == nullptr || own->index == kFreeStanding)
                return Failed(SEC_ERROR_INVALID_ARGS, "PK11_ListCertsInSlot");
            snapshot = own->snapshot;
            start = own->index + 1;
        }
        for (size_t index = start; index < snapshot->size(); ++index) {
            const SnapshotEntry& entry = (*snapshot)[index];
            if (hash != nullptr && entry.sha1 != *hash) continue;
            auto context = std::make_unique<NssContext>();
            context->owner = this;
            context->snapshot = snapshot;
            context->index = index;
            context->der = entry.der;
            context->nickname = entry.nickname;
            Succeed();
            return context;
        }
        if (hash != nullptr) return Failed(SEC_ERROR_UNKNOWN_CERT, "PK11_ListCertsInSlot");
        Succeed();
        return nullptr;
    }

    StoreCertificatePtr Failed(long error, const char* call) {
        Fail(error, call);
        return nullptr;
    }
    std::optional<KeyProviderInfo> NoInfo(long error, const char* call) {
        Fail(error, call);
        return std::nullopt;
    }

    // The token's private key with this CKA_ID; the keys are listed once per store (this
    // store never adds or removes one).
    const SlotKey* FindKey(const std::vector<unsigned char>& keyId) {
        if (!keys_) keys_ = ListSlotKeys(slot());
        if (keyId.empty()) return nullptr;
        const auto found = keys_->find(keyId);
        return found == keys_->end() ? nullptr : &found->second;
    }

    // A look does not log in, and a protected database hides its private keys until then:
    // a key of the software token with the certificate's CKA_ID, or NSS's mark of the
    // user's own certificates, tells that the key is there. Only where the key is can be
    // told, not what it does.
    std::optional<KeyProviderInfo> LookedAtKey(bool keyThere, const std::string& nickname) {
        if (!keyThere) return NoInfo(SEC_ERROR_NO_KEY, "PK11_KeyForCertExists");
        KeyProviderInfo info;
        info.containerName = nickname;
        info.providerName = PK11_GetTokenName(slot());
        info.keySpec = kAtSignature;
        Succeed();
        return info;
    }

    std::unique_ptr<NssDatabase> database_;
    bool looking_ = false;  // opened for looking: read-only, not logged in
    std::optional<SlotKeys> keys_;
};

bool HoldsDatabase(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec) &&
           std::filesystem::is_regular_file(folder / "cert9.db", ec) &&
           std::filesystem::is_regular_file(folder / "key4.db", ec);
}

}  // namespace

std::string DefaultNssFolder() {
    return DefaultNssDatabase().substr(4);
}

PersonalStorePtr OpenNssPersonalStore(long& error, NssAccess access) {
    return OpenNssPersonalStore(DefaultNssDatabase(), error, access);
}

PersonalStorePtr OpenNssPersonalStore(const std::string& database, long& error, NssAccess access) {
    // NSS reports a missing folder as a bad database, and creates a database in a folder
    // that has none (or converts an old-format one): only a folder with both files of a
    // database is handed to it.
    const std::string folder = database.rfind("sql:", 0) == 0 ? database.substr(4) : database;
    if (!HoldsDatabase(folder)) {
        NoteStoreOpenCall("stat");
        error = ENOENT;
        return nullptr;
    }
    std::unique_ptr<NssDatabase> opened =
        access == NssAccess::Look
            ? NssDatabase::OpenForLooking(database, error)
            : NssDatabase::Open(database, access == NssAccess::ReadOnly, error);
    if (!opened) return nullptr;
    return std::make_unique<NssPersonalStore>(std::move(opened), access == NssAccess::Look);
}
