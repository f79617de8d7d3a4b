// Cost of the certificate analysis the renewal list runs for every pair and every row.
#include <benchmark/benchmark.h>

#include <vector>

#include "certs/CertificateKind.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "support/CertFactory.h"

using namespace TestSupport;

namespace {

// The certificates it returns differ only in key and end date, so two calls with one key give an
// old certificate and its later-ending twin. The start is fixed, while the end counts from the day
// of the run.
X509Ptr SigningCertificate(EVP_PKEY* key, int daysValid) {
    CertOptions options;
    options.key = key;
    options.keyUsage = KeyUsage::kNonRepudiation;
    options.notBefore = TimeSpec::AtUtc(2023, 1, 1);
    options.notAfter = TimeSpec::DaysFromNow(daysValid);
    options.qcStatements =
        std::vector<QcStatement>{QcStatement::Compliance(), QcStatement::Type({Oid::kQcTypeEsign})};
    return MakeCertificate(options);
}

// Argument 0 selects an RSA key and 1 an EC key. Both certificates share that key and end 30 and
// 700 days from now. They are built before the loop, so only the comparison is timed.
void BM_IsRenewalOf(benchmark::State& state) {
    EVP_PKEY* key = GetTestKey(state.range(0) == 0 ? KeyType::Rsa2048 : KeyType::EcP256, 0);
    X509Ptr old = SigningCertificate(key, 30);
    X509Ptr renewal = SigningCertificate(key, 700);
    for (auto _ : state) benchmark::DoNotOptimize(IsRenewalOf(old.get(), renewal.get()));
    state.SetLabel(state.range(0) == 0 ? "RSA 2048" : "EC P-256");
}
BENCHMARK(BM_IsRenewalOf)->Arg(0)->Arg(1);

void BM_GetCertificateKind(benchmark::State& state) {
    VtrCommon::SetLanguage(VtrCommon::Language::English);
    X509Ptr certificate = SigningCertificate(GetTestKey(KeyType::EcP256, 0), 365);
    for (auto _ : state) benchmark::DoNotOptimize(GetCertificateKind(certificate.get()));
}
BENCHMARK(BM_GetCertificateKind);

void BM_GetKeyIdentifiers10000(benchmark::State& state) {
    // 10,000 certificates over a handful of keys, as a large store might hold.
    OwnedCertificateSet certificates;
    for (int i = 0; i < 10000; ++i) {
        CertOptions options;
        // Parity picks the key type and (i / 2) % 4 the index: 0 gives RSA 0, 1 gives EC 0, 2
        // gives RSA 1, and 8 is back at RSA 0. That makes eight keys with 1,250 certificates each.
        options.key = GetTestKey(i % 2 == 0 ? KeyType::Rsa2048 : KeyType::EcP256, (i / 2) % 4);
        options.issuerKey = GetTestKey(KeyType::EcP256, 7);
        options.serial = static_cast<uint64_t>(i) + 1;
        certificates.Insert(MakeCertificate(options));
    }
    for (auto _ : state) benchmark::DoNotOptimize(GetKeyIdentifiers(certificates.view()));
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_GetKeyIdentifiers10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
