// The key-grouped pairing of the proposal model gives exactly what the plain walk over
// every renewed certificate for every old certificate gives, on random sets of keys,
// dates, key usages and duplicates.

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <random>

#include "ProposalTestKit.h"
#include "app/ProposalModel.h"
#include "certs/CertificateTime.h"
#include "certs/Fingerprint.h"

using namespace ProposalTest;
using namespace TestSupport;

namespace {

constexpr time_t kDay = 86400;

// The reference: the rules written as plain loops over the whole map.
bool ReferenceDeletes(X509* certificate) {
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) >= 0) return false;
    if ((X509_get_extension_flags(certificate) & EXFLAG_KUSAGE) == 0) return false;
    const uint32_t bits = X509_get_key_usage(certificate);
    const auto subset = [bits](uint32_t allowed) { return bits != 0 && (bits & ~allowed) == 0; };
    return subset(KU_DIGITAL_SIGNATURE | KU_KEY_AGREEMENT) ||
           subset(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION);
}

struct Reference {
    std::vector<CK_OBJECT_HANDLE> rows;
    CardChoiceMap cardChoices;
    StoreChoiceMap storeChoices;
};

Reference ReferenceCard(const TokenContent& content, const NewCertificateMap& renewed) {
    Reference reference;
    for (const auto& [handle, object] : content.certificates) {
        reference.rows.push_back(handle);
        std::string choice = object.GetFingerprint();
        // The same certificate in an object before it under the same ID: this one goes.
        bool extraCopy = false;
        for (const auto& [otherHandle, other] : content.certificates) {
            extraCopy = extraCopy || (otherHandle < handle && other.id == object.id &&
                                      other.value && object.value && *other.value == *object.value);
        }
        if (object.certificate && extraCopy) {
            choice.clear();
        } else if (object.certificate) {
            bool found = false;
            for (const auto& [fingerprint, candidate] : renewed) {
                if (IsRenewalOf(object.certificate.get(), candidate)) {
                    choice = fingerprint;
                    found = true;
                    // Already on the card under the same ID: only the old one goes.
                    for (const auto& [otherHandle, other] : content.certificates) {
                        if (other.id == object.id && other.GetFingerprint() == fingerprint) {
                            choice.clear();
                        }
                    }
                    break;
                }
            }
            if (!found && ReferenceDeletes(object.certificate.get())) choice.clear();
        }
        reference.cardChoices[handle] = choice;
    }
    for (const auto& [handle, object] : content.publicKeys) {
        if (!object.publicKey) continue;
        bool hasCertificate = false;
        for (const auto& [certificateHandle, certificate] : content.certificates) {
            if (certificate.publicKey &&
                EVP_PKEY_eq(certificate.publicKey.get(), object.publicKey.get()) == 1) {
                hasCertificate = true;
            }
        }
        if (hasCertificate) continue;
        const std::string* best = nullptr;
        std::string bestNotAfter;
        for (const auto& [fingerprint, candidate] : renewed) {
            if (X509_cmp_current_time(X509_get0_notBefore(candidate)) > 0) continue;
            if (X509_cmp_current_time(X509_get0_notAfter(candidate)) < 0) continue;
            if (EVP_PKEY_eq(X509_get0_pubkey(candidate), object.publicKey.get()) != 1) continue;
            const std::string notAfter = GetGeneralizedTimeText(X509_get0_notAfter(candidate));
            if (best == nullptr || notAfter > bestNotAfter) {
                best = &fingerprint;
                bestNotAfter = notAfter;
            }
        }
        if (best == nullptr) continue;
        reference.rows.push_back(handle);
        reference.cardChoices[handle] = *best;
    }
    return reference;
}

Reference ReferenceStore(const CertificateSet& candidates, const NewCertificateMap& renewed) {
    Reference reference;
    for (X509* old : candidates) {
        for (const auto& [fingerprint, candidate] : renewed) {
            if (IsRenewalOf(old, candidate)) {
                reference.storeChoices[GetCertificateFingerprint(old)] = fingerprint;
            }
        }
    }
    return reference;
}

// Random certificates over a small set of keys (EC keys also in compressed form, a few RSA
// keys) with dates drawn from a few fixed moments, so that equal keys, equal dates and
// equal notAfter texts are frequent.
class RandomSets {
  public:
    explicit RandomSets(unsigned seed) : random_(seed), base_(time(nullptr)) {
        for (size_t i = 0; i < 5; ++i) keys_.push_back(EcKey(i));
        for (size_t i = 0; i < 3; ++i) {
            compressed_.push_back(CompressedCopy(EcKey(i)));
            keys_.push_back(compressed_.back().get());
        }
        keys_.push_back(RsaKey(0));
        keys_.push_back(RsaKey(1));
    }

    EVP_PKEY* Key() {
        // RSA signing is slow; RSA keys come up less often.
        const size_t pick = Pick(keys_.size() + 6);
        return pick < keys_.size() ? keys_[pick] : keys_[pick % 5];
    }

    X509Ptr Certificate() {
        static const int kNotBefore[] = {-400, -30, -1, 2};
        static const int kNotAfter[] = {-30, -1, 1, 30, 30, 200, 400, 400};
        static const std::optional<unsigned> kUsages[] = {
            std::nullopt,      Ku::kDigitalSignature, Ku::kDigitalSignature | Ku::kNonRepudiation,
            Ku::kKeyAgreement, Ku::kKeyEncipherment,  Ku::kDigitalSignature | Ku::kKeyEncipherment};
        CertOptions options;
        options.key = Key();
        options.subject = CommonNames({"User " + std::to_string(Pick(3))});
        options.notBefore = TimeSpec::At(base_ + kNotBefore[Pick(std::size(kNotBefore))] * kDay);
        // A few seconds apart within one day: same date, different time texts.
        options.notAfter = TimeSpec::At(base_ + kNotAfter[Pick(std::size(kNotAfter))] * kDay +
                                        static_cast<time_t>(Pick(3)) * 7);
        options.keyUsage = kUsages[Pick(std::size(kUsages))];
        return MakeCertificate(options);
    }

    size_t Pick(size_t count) {
        return std::uniform_int_distribution<size_t>(0, count - 1)(random_);
    }

  private:
    std::mt19937 random_;
    time_t base_;
    std::vector<EvpPkeyPtr> compressed_;
    std::vector<EVP_PKEY*> keys_;
};

// One random round: new certificates, old certificates (some of them also among the new
// ones, some new ones twice) and card keys.
struct Round {
    RenewedSet renewed;
    std::vector<X509Ptr> old;
    std::vector<EVP_PKEY*> cardKeys;

    explicit Round(RandomSets& sets) {
        const size_t newCount = sets.Pick(10);
        std::vector<X509*> added;
        for (size_t i = 0; i < newCount; ++i) added.push_back(renewed.Add(sets.Certificate()));
        const size_t oldCount = 1 + sets.Pick(6);
        for (size_t i = 0; i < oldCount; ++i) {
            old.push_back(sets.Certificate());
            // The repository may answer with the old certificate itself.
            if (sets.Pick(4) == 0) renewed.Add(X509Ptr(X509_dup(old.back().get())));
            // The same old certificate twice (two objects, two store entries).
            if (sets.Pick(8) == 0) old.push_back(X509Ptr(X509_dup(old.back().get())));
        }
        // The same certificate twice collapses into one entry.
        if (!added.empty() && sets.Pick(3) == 0) {
            renewed.Add(X509Ptr(X509_dup(added[sets.Pick(added.size())])));
        }
        const size_t keyCount = sets.Pick(4);
        for (size_t i = 0; i < keyCount; ++i) cardKeys.push_back(sets.Key());
        // A twin: another certificate with the same key and the same dates (a tie for the
        // key rows), and that key on the card.
        if (!added.empty() && sets.Pick(2) == 0) {
            X509* twin = renewed.Add(Twin(added[sets.Pick(added.size())]));
            cardKeys.push_back(X509_get0_pubkey(twin));
        }
    }

    static X509Ptr Twin(X509* certificate) {
        X509Ptr twin(X509_dup(certificate));
        ASN1_INTEGER* serial = X509_get_serialNumber(twin.get());
        ASN1_INTEGER_set_int64(serial, static_cast<int64_t>(std::random_device()() | 1u));
        X509_sign(twin.get(), EcKey(0), EVP_sha256());
        return twin;
    }
};

}  // namespace

TEST(PairingProperty, CardModelMatchesTheNestedLoop) {
    UseEnglish();
    RandomSets sets(20240611);
    size_t replaced = 0, deleted = 0, installed = 0;
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Round data(sets);
        InMemoryCard card;
        // Handles interleave certificate and key objects in random order.
        std::vector<CK_OBJECT_HANDLE> handles(data.old.size() + data.cardKeys.size());
        for (size_t i = 0; i < handles.size(); ++i) handles[i] = 100 + i * 3;
        std::shuffle(handles.begin(), handles.end(), std::mt19937(round));
        size_t next = 0;
        for (auto& certificate : data.old) {
            card.AddCertificate(handles[next++], certificate.get(), "c", "01");
        }
        for (EVP_PKEY* key : data.cardKeys) card.AddPublicKey(handles[next++], key, "k", "02");

        const RenewalSource source = card.Source();
        const ProposalModel model(source, data.renewed.Map());
        const Reference expected = ReferenceCard(card.content, data.renewed.Map());

        std::vector<CK_OBJECT_HANDLE> rows;
        for (size_t row = 0; row < model.RowCount(); ++row)
            rows.push_back(model.RowKey(row).handle);
        EXPECT_EQ(rows, expected.rows);
        EXPECT_EQ(model.CardChoices(), expected.cardChoices);
        for (size_t row = 0; row < model.RowCount(); ++row) {
            const std::string& operation = model.CellText(row, kColumnOperation);
            replaced += operation == "delete and install";
            deleted += operation == "delete";
            installed += operation == "install";
        }
    }
    // The random sets reach every kind of proposal.
    EXPECT_GT(replaced, 20u);
    EXPECT_GT(deleted, 10u);
    EXPECT_GT(installed, 5u);
}

TEST(PairingProperty, StoreModelMatchesTheNestedLoop) {
    UseEnglish();
    RandomSets sets(777);
    size_t replaced = 0;
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Round data(sets);
        CertificateSet candidates;
        for (auto& certificate : data.old) candidates.insert(certificate.get());

        const RenewalSource source = RenewalSource::ForPersonalStore(candidates);
        const ProposalModel model(source, data.renewed.Map());
        const Reference expected = ReferenceStore(candidates, data.renewed.Map());

        ASSERT_EQ(model.RowCount(), candidates.size());
        auto candidate = candidates.begin();
        for (size_t row = 0; row < model.RowCount(); ++row, ++candidate) {
            EXPECT_EQ(model.RowKey(row).certificate, *candidate);
        }
        EXPECT_EQ(model.StoreChoices(), expected.storeChoices);
        replaced += expected.storeChoices.size();
    }
    EXPECT_GT(replaced, 20u);
}
