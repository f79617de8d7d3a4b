// Building the renewal proposals for large stores and cards: the key-grouped pairing
// against the plain walk over every renewed certificate for every old certificate.
//
// The data: 5,000 old certificates, each with a key of its own, and 5,000 renewed
// certificates, half of them renewals of every second old certificate and half for keys
// that are not among the old ones. A run with N old certificates takes the first N.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/ProposalModel.h"
#include "app/PublicKeyGroups.h"
#include "app/RenewalPairing.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "pkcs11/PKCS11V220.h"
#include "pkcs11/TokenContent.h"
#include "support/CertFactory.h"

using namespace TestSupport;

namespace {

constexpr int kOldCount = 5000;
constexpr int kNewCount = 5000;

X509Ptr Certificate(EVP_PKEY* key, EVP_PKEY* issuerKey, uint64_t serial, int notBeforeDays,
                    int notAfterDays) {
    CertOptions options;
    options.key = key;
    options.issuerKey = issuerKey;
    options.issuer = CommonNames({"Benchmark CA"});
    options.subject = CommonNames({"User " + std::to_string(serial)});
    options.serial = serial;
    options.notBefore = TimeSpec::DaysFromNow(notBeforeDays);
    options.notAfter = TimeSpec::DaysFromNow(notAfterDays);
    options.keyUsage = KeyUsage::kDigitalSignature;
    return MakeCertificate(options);
}

struct Data {
    std::vector<EvpPkeyPtr> keys;
    OwnedCertificateSet oldOwned;
    std::vector<X509*> old;  // in creation order
    OwnedCertificateSet newOwned;
    NewCertificateMap renewed;

    Data() {
        VtrCommon::SetLanguage(VtrCommon::Language::English);
        EVP_PKEY* issuer = GetTestKey(KeyType::EcP256, 0);
        for (int i = 0; i < kOldCount + kNewCount / 2; ++i) {
            keys.push_back(GenerateKey(KeyType::EcP256));
        }
        uint64_t serial = 1;
        for (int i = 0; i < kOldCount; ++i) {
            old.push_back(oldOwned.Insert(Certificate(keys[i].get(), issuer, serial++, -300, 30)));
        }
        for (int i = 0; i < kNewCount / 2; ++i) {
            // A renewal of every second old certificate, and a certificate for a stranger.
            newOwned.Insert(Certificate(keys[2 * i].get(), issuer, serial++, -1, 400));
            newOwned.Insert(Certificate(keys[kOldCount + i].get(), issuer, serial++, -1, 400));
        }
        renewed = BuildFingerprintMap(newOwned.view());
    }

    CertificateSet FirstOld(size_t count) const { return {old.begin(), old.begin() + count}; }

    // A card holding the first `count` old certificates.
    std::unique_ptr<TokenContent> Card(size_t count) const {
        auto content = std::make_unique<TokenContent>();
        for (size_t i = 0; i < count; ++i) {
            CertificateObject object;
            object.label = "key " + std::to_string(i);
            object.id = "01";
            object.certificate.reset(X509_dup(old[i]));
            object.publicKey.reset(X509_get_pubkey(old[i]));
            content->certificates[i + 1] = std::move(object);
        }
        return content;
    }
};

const Data& GetData() {
    static const Data data;
    return data;
}

void BM_BuildStoreModel(benchmark::State& state) {
    const Data& data = GetData();
    const CertificateSet candidates = data.FirstOld(static_cast<size_t>(state.range(0)));
    const RenewalSource source = RenewalSource::ForPersonalStore(candidates);
    for (auto _ : state) {
        ProposalModel model(source, data.renewed);
        benchmark::DoNotOptimize(model.RowCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildStoreModel)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_BuildCardModel(benchmark::State& state) {
    const Data& data = GetData();
    const auto content = data.Card(static_cast<size_t>(state.range(0)));
    const auto module = CreatePKCS11(nullptr);  // never called by the model
    const RenewalSource source = RenewalSource::ForCard(*module, *content);
    for (auto _ : state) {
        ProposalModel model(source, data.renewed);
        benchmark::DoNotOptimize(model.RowCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildCardModel)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The pairing alone, grouped by key (the last renewal in fingerprint order, as for a store).
void BM_GroupedPairing(benchmark::State& state) {
    const Data& data = GetData();
    const size_t count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        const RenewalPairing pairing(data.renewed);
        size_t found = 0;
        for (size_t i = 0; i < count; ++i) found += pairing.LastRenewalOf(data.old[i]) != nullptr;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_GroupedPairing)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The grouping text of one EC public key: read from the certificate's encoding (argument
// 0) or from the decoded key (argument 1).
void BM_CanonicalPublicKey(benchmark::State& state) {
    X509* certificate = GetData().old[0];
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (state.range(0) == 0) {
        for (auto _ : state) benchmark::DoNotOptimize(CanonicalPublicKey(certificate));
    } else {
        for (auto _ : state) benchmark::DoNotOptimize(CanonicalPublicKey(key));
    }
}
BENCHMARK(BM_CanonicalPublicKey)->Arg(0)->Arg(1);

// The pairing as a walk over every renewed certificate for every old certificate.
void BM_NestedLoopPairing(benchmark::State& state) {
    const Data& data = GetData();
    const size_t count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        size_t found = 0;
        for (size_t i = 0; i < count; ++i) {
            const std::string* last = nullptr;
            for (const auto& [fingerprint, candidate] : data.renewed) {
                if (IsRenewalOf(data.old[i], candidate)) last = &fingerprint;
            }
            found += last != nullptr;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_NestedLoopPairing)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
