// Reading a large SoftHSM2 token with ReadTokenContent, against OpenSC's
// `pkcs11-tool --list-objects` on the same token in the same run.
//
// The token (500 certificates, 100 key pairs: 50 RSA 2048 and 50 EC P-256) is prepared once,
// before any timing, through the layer's own create operations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "certs/OpenSslPtr.h"
#include "common/Format.h"
#include "pkcs11/PKCS11V220.h"

extern char** environ;

namespace {

constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kLabel = "Bench token";
constexpr const char* kPin = "123456";
constexpr int kCertificates = 500;
constexpr int kKeyPairs = 100;

// Runs a program without a shell, its output discarded; the exit code, or -1.
int Run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

X509Ptr SelfSigned(EVP_PKEY* key, int serial) {
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const std::string commonName = "Bench certificate " + std::to_string(serial);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(certificate.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * 365);
    X509_set_pubkey(certificate.get(), key);
    X509_sign(certificate.get(), key, EVP_sha256());
    return certificate;
}

std::unique_ptr<PKCS11V220> OpenLoggedIn() {
    auto layer = CreatePKCS11(DynamicLibrary::Load(kModule));
    if (!layer || !layer->IsInitialized()) throw std::runtime_error("SoftHSM2 not usable");
    bool found = false;
    for (const CK_SLOT_ID slot : layer->GetSlotList(true)) {
        layer->SelectSlot(slot);
        const auto info = layer->GetTokenInfo();
        if (info && info->label == kLabel) {
            found = true;
            break;
        }
    }
    if (!found || !layer->OpenSession(true) || !layer->Login(kPin, false, nullptr)) {
        throw std::runtime_error("bench token not found or login failed");
    }
    return layer;
}

void Close(std::unique_ptr<PKCS11V220>& layer) {
    layer->Logout();
    layer->CloseSession();
    layer.reset();
}

// The prepared token, kept for the whole run and removed at exit.
class BenchToken {
  public:
    static BenchToken& Get() {
        static BenchToken token;
        return token;
    }
    ~BenchToken() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

  private:
    BenchToken() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "certrefresh-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        directory_ = pattern;
        std::filesystem::create_directory(directory_ / "tokens");
        const std::string config = (directory_ / "softhsm2.conf").string();
        std::ofstream(config) << "directories.tokendir = " << (directory_ / "tokens").string()
                              << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", config.c_str(), 1);
        if (Run({"softhsm2-util", "--init-token", "--free", "--label", kLabel, "--pin", kPin,
                 "--so-pin", "12345678"}) != 0) {
            throw std::runtime_error("softhsm2-util failed");
        }
        Fill();
    }

    void Fill() {
        auto layer = OpenLoggedIn();
        EvpPkeyPtr certificateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        for (int i = 0; i < kCertificates; ++i) {
            const X509Ptr certificate = SelfSigned(certificateKey.get(), i + 1);
            const std::string id = VtrCommon::FormatText("%04x", i);
            if (!layer->CreateCertificate(id, "Certificate " + id, 0, certificate.get())) {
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
            if (!layer->CreatePublicKey(id, "Public key " + id, key) ||
                !layer->CreatePrivateKey(id, "Private key " + id, key)) {
                throw std::runtime_error("creating a key pair failed");
            }
        }
        Close(layer);
    }

    std::filesystem::path directory_;
};

// ReadTokenContent alone, on an open, logged-in session.
void BM_ReadTokenContent(benchmark::State& state) {
    BenchToken::Get();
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
    BenchToken::Get();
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
    BenchToken::Get();
    for (auto _ : state) {
        const int exitCode = Run({"pkcs11-tool", "--module", kModule, "--token-label", kLabel,
                                  "--login", "--pin", kPin, "--list-objects"});
        if (exitCode != 0) state.SkipWithError("pkcs11-tool failed");
    }
}
BENCHMARK(BM_Pkcs11ToolListObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
