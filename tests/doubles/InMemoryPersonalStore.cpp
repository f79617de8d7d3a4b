#include "InMemoryPersonalStore.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "certs/Hex.h"
#include "certs/OpenSslPtr.h"

std::vector<std::string> WindowsSoftwareProviderNames(bool vistaOrLater) {
    return {kMsEnhancedProvider, kMsStrongProvider,
            vistaOrLater ? kMsEnhancedRsaAesProvider : kMsEnhancedRsaAesProviderPrototype};
}

namespace {

std::string FingerprintOfDer(const std::vector<unsigned char>& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr)) return {};
    return BytesToHex(digest, length);
}

bool IsCertificateDer(const std::vector<unsigned char>& der) {
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    return certificate != nullptr && cursor == der.data() + der.size();
}

// An entry of the store (id set) or a free-standing context (id 0).
class InMemoryContext : public StoreCertificate {
  public:
    InMemoryContext(const InMemoryStoreContent* owner, unsigned long id,
                    std::vector<unsigned char> der, std::optional<KeyProviderInfo> keyProvider)
        : owner_(owner), id_(id), der_(std::move(der)), keyProvider_(std::move(keyProvider)) {}

    const std::vector<unsigned char>& Der() const override { return der_; }

    const InMemoryStoreContent* owner_;
    unsigned long id_;
    std::vector<unsigned char> der_;
    std::optional<KeyProviderInfo> keyProvider_;
};

class InMemoryPersonalStore : public PersonalStore {
  public:
    explicit InMemoryPersonalStore(std::shared_ptr<InMemoryStoreContent> content)
        : content_(std::move(content)) {}
    ~InMemoryPersonalStore() override { Close(); }

    StoreCertificatePtr Next(const StoreCertificate* previous) override {
        const auto* after = Own(previous);
        if (!content_ || (previous != nullptr && after == nullptr)) return Failed();
        for (const auto& entry : content_->entries) {
            if (after == nullptr || entry.id > after->id_) return Found(entry);
        }
        Succeed();
        return nullptr;
    }

    StoreCertificatePtr FindBySha1(const Sha1Hash& hash,
                                   const StoreCertificate* previous) override {
        const auto* after = Own(previous);
        if (!content_ || (previous != nullptr && after == nullptr)) return Failed();
        const std::string fingerprint = BytesToHex(hash.data(), hash.size());
        for (const auto& entry : content_->entries) {
            if (after != nullptr && entry.id <= after->id_) continue;
            if (FingerprintOfDer(entry.der) == fingerprint) return Found(entry);
        }
        Fail(kInMemoryNotFound);
        return nullptr;
    }

    std::optional<KeyProviderInfo> GetKeyProviderInfo(const StoreCertificate& context) override {
        const auto* own = Own(&context);
        if (!content_ || own == nullptr) {
            Fail(kInMemoryInvalidContext);
            return std::nullopt;
        }
        std::optional<KeyProviderInfo> info = own->keyProvider_;
        if (own->id_ != 0) {
            const auto* entry = Entry(own->id_);
            info = entry ? entry->keyProvider : std::nullopt;
        }
        if (!info) {
            Fail(kInMemoryNotFound);
            return std::nullopt;
        }
        Succeed();
        return info;
    }

    StoreCertificatePtr CreateContext(const std::vector<unsigned char>& der) override {
        if (!content_) return Failed();
        if (content_->createContextError != 0) {
            Fail(content_->createContextError);
            return nullptr;
        }
        if (!IsCertificateDer(der)) {
            Fail(kInMemoryBadEncoding);
            return nullptr;
        }
        Succeed();
        return std::make_unique<InMemoryContext>(content_.get(), 0, der, std::nullopt);
    }

    bool SetKeyProviderInfo(StoreCertificate& context, const KeyProviderInfo& info) override {
        auto* own = const_cast<InMemoryContext*>(Own(&context));
        if (!content_ || own == nullptr) return Fail(kInMemoryInvalidContext);
        if (content_->setKeyProviderError != 0) return Fail(content_->setKeyProviderError);
        if (own->id_ != 0) {
            auto* entry = Entry(own->id_);
            if (entry == nullptr) return Fail(kInMemoryNotFound);
            entry->keyProvider = info;
        }
        own->keyProvider_ = info;
        return Succeed();
    }

    bool AddAlways(const StoreCertificate& context) override {
        const auto* own = Own(&context);
        if (!content_ || own == nullptr) return Fail(kInMemoryInvalidContext);
        const auto failure = content_->addErrors.find(FingerprintOfDer(own->der_));
        if (failure != content_->addErrors.end()) return Fail(failure->second);
        content_->Add(own->der_, own->keyProvider_);
        return Succeed();
    }

    bool AddAuthority(const std::vector<unsigned char>& der, bool* added) override {
        if (added != nullptr) *added = false;
        if (!content_) return Fail(kInMemoryInvalidContext);
        if (!IsCertificateDer(der)) return Fail(kInMemoryBadEncoding);
        const std::string fingerprint = FingerprintOfDer(der);
        if (!content_->FindByFingerprint(fingerprint).empty()) return Succeed();
        const auto failure = content_->addErrors.find(fingerprint);
        if (failure != content_->addErrors.end()) return Fail(failure->second);
        content_->Add(der, std::nullopt);
        if (added != nullptr) *added = true;
        return Succeed();
    }

    bool Delete(StoreCertificatePtr context) override {
        const auto* own = Own(context.get());
        if (!content_ || own == nullptr || own->id_ == 0) return Fail(kInMemoryInvalidContext);
        const auto failure = content_->deleteErrors.find(FingerprintOfDer(own->der_));
        if (failure != content_->deleteErrors.end()) return Fail(failure->second);
        auto& entries = content_->entries;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->id == own->id_) {
                entries.erase(it);
                return Succeed();
            }
        }
        return Fail(kInMemoryNotFound);
    }

    bool Close() override {
        content_.reset();
        return Succeed();
    }

    std::vector<std::string> SoftwareProviderNames() const override {
        return WindowsSoftwareProviderNames(content_ ? content_->vistaOrLater : true);
    }

  private:
    const InMemoryContext* Own(const StoreCertificate* context) const {
        const auto* own = dynamic_cast<const InMemoryContext*>(context);
        return own != nullptr && own->owner_ == content_.get() ? own : nullptr;
    }
    InMemoryStoreContent::Entry* Entry(unsigned long id) {
        for (auto& entry : content_->entries) {
            if (entry.id == id) return &entry;
        }
        return nullptr;
    }
    StoreCertificatePtr Found(const InMemoryStoreContent::Entry& entry) {
        Succeed();
        return std::make_unique<InMemoryContext>(content_.get(), entry.id, entry.der, std::nullopt);
    }
    StoreCertificatePtr Failed() {
        Fail(kInMemoryInvalidContext);
        return nullptr;
    }

    std::shared_ptr<InMemoryStoreContent> content_;
};

}  // namespace

void InMemoryStoreContent::Add(std::vector<unsigned char> der,
                               std::optional<KeyProviderInfo> keyProvider) {
    entries.push_back({std::move(der), std::move(keyProvider), nextId++});
}

std::vector<const InMemoryStoreContent::Entry*> InMemoryStoreContent::FindByFingerprint(
    const std::string& fingerprint) const {
    std::vector<const Entry*> found;
    for (const auto& entry : entries) {
        if (FingerprintOfDer(entry.der) == fingerprint) found.push_back(&entry);
    }
    return found;
}

PersonalStorePtr OpenInMemoryPersonalStore(std::shared_ptr<InMemoryStoreContent> content,
                                           long& error) {
    if (!content) {
        error = kInMemoryInvalidContext;
        return nullptr;
    }
    if (content->openError != 0) {
        error = content->openError;
        return nullptr;
    }
    error = 0;
    return std::make_unique<InMemoryPersonalStore>(std::move(content));
}

PersonalStoreOpener InMemoryPersonalStoreOpener(std::shared_ptr<InMemoryStoreContent> content) {
    return [content](long& error) { return OpenInMemoryPersonalStore(content, error); };
}
