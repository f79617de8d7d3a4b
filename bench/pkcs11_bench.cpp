// Reading a large SoftHSM2 token with ReadTokenContent, against OpenSC's
// `pkcs11-tool --list-objects` on the same token in the same run.
//
// The token (500 certificates, 100 key pairs: 50 RSA 2048 and 50 EC P-256) is prepared once,
// before any timing, through the layer's own create operations.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "common/Format.h"
#include "support/BenchToken.h"

using namespace BenchSupport;

namespace {

constexpr int kCertificates = 500;
constexpr int kKeyPairs = 100;

// The token, filled once for the whole run.
BenchToken& Token() {
    static BenchToken token([](PKCS11V220& layer) {
        EvpPkeyPtr certificateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        for (int i = 0; i < kCertificates; ++i) {
            const X509Ptr certificate = SelfSigned(certificateKey.get(), i + 1);
            const std::string id = VtrCommon::FormatText("%04x", i);
            if (!layer.CreateCertificate(id, "Certificate " + id, 0, certificate.get())) {
                throw std::runtime_error("CreateCertificate failed");
            }
        }
        // Distinct objects, not distinct keys: generating 50 RSA keys would dominate the
        // preparation without changing what is read.
        EvpPkeyPtr rsaKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
        EvpPkeyPtr ecKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        for (int i = 0; i < kKeyPairs; ++i) {
            EVP_PKEY* key = i % 2 == 0 ? rsaKey.get() : ecKey.get();
            const std::string id = VtrCommon::FormatText("%04x", i);
            if (!layer.CreatePublicKey(id, "Public key " + id, key) ||
                !layer.CreatePrivateKey(id, "Private key " + id, key)) {
                throw std::runtime_error("creating a key pair failed");
            }
        }
    });
    return token;
}

// ReadTokenContent alone, on an open, logged-in session.
void BM_ReadTokenContent(benchmark::State& state) {
    Token();
    auto layer = OpenLoggedIn();
    size_t objects = 0;
    for (auto _ : state) {
        const auto content = layer->ReadTokenContent();
        objects = content->certificates.size() + content->publicKeys.size() +
                  content->privateKeys.size() + content->dataObjects.size();
        benchmark::DoNotOptimize(objects);
    }
    state.counters["objects"] = static_cast<double>(objects);
    Close(layer);
}
BENCHMARK(BM_ReadTokenContent)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a run of the card branch costs: load and initialize the module, find the token,
// open a session, log in, read everything, log out, close, unload.
void BM_OpenLoginReadClose(benchmark::State& state) {
    Token();
    for (auto _ : state) {
        auto layer = OpenLoggedIn();
        const auto content = layer->ReadTokenContent();
        benchmark::DoNotOptimize(content->certificates.size());
        Close(layer);
    }
}
BENCHMARK(BM_OpenLoginReadClose)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: OpenSC's tool listing every object of the same token (a process of its own).
void BM_Pkcs11ToolListObjects(benchmark::State& state) {
    Token();
    for (auto _ : state) {
        const int exitCode = Run({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label",
                                  kTokenLabel, "--login", "--pin", kTokenPin, "--list-objects"});
        if (exitCode != 0) state.SkipWithError("pkcs11-tool failed");
    }
}
BENCHMARK(BM_Pkcs11ToolListObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
