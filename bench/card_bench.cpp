// Whole certrefresh-cli runs on a 700-object SoftHSM2 token: the dry run, the renewal of
// 64 keys from a ZIP archive (every iteration starts from the same token content), and
// the secret-free check; beside them the peer and the floor for the same work:
// `pkcs11-tool --list-objects`, and bench_card_floor reading the token in one session (and
// writing the same 64 renewals).
//
// The token holds 100 key pairs and 500 certificates: 64 of the keys have a certificate
// of an accepted issuing CA that expires soon and a renewal in the archive; the other
// certificates are self-signed. It is prepared once, before any timing, through the token
// layer's own create operations.
//
// CERTREFRESH_BENCH_BASELINE_CLI names another certrefresh-cli (an older build) whose runs
// are measured in the same program as ".../baseline"; run with
// --benchmark_enable_random_interleaving=true so that both meet the same machine load.
// Beside the wall time, each case reports "cpu_ms": the processor time (user + system) of the
// program it runs and its children, per run; it varies far less on a shared machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/Format.h"
#include "support/BenchToken.h"
#include "support/CertFactory.h"

using namespace BenchSupport;

namespace {

constexpr int kKeyPairs = 100;
constexpr int kRenewedKeys = 64;
constexpr int kCertificates = 500;

struct CardFixture {
    CardFixture() : token(Fill) {
        token.Keep();
        const auto& folder = token.Folder();
        std::filesystem::create_directories(folder / "home");
        TestSupport::WriteFile(folder / "pin", std::string(kTokenPin) + "\n");
        std::vector<std::string> zip = {"zip", "-q", "-j", (folder / "renewed.zip").string()};
        // The floor finds each renewal by the ID of the certificate it replaces.
        std::filesystem::create_directories(folder / "floor");
        for (size_t i = 0; i < Renewed().size(); ++i) {
            const auto file = folder / ("renewed-" + std::to_string(i) + ".der");
            TestSupport::WriteDerFile(file, Renewed()[i].get());
            TestSupport::WriteDerFile(folder / "floor" / (IdOf(static_cast<int>(i)) + ".der"),
                                      Renewed()[i].get());
            zip.push_back(file.string());
        }
        if (Run(zip) != 0) throw std::runtime_error("zip failed");
    }

    static std::vector<X509Ptr>& Renewed() {
        static std::vector<X509Ptr> renewed;
        return renewed;
    }

    static std::string IdOf(int keyPair) { return VtrCommon::FormatText("%04x", keyPair); }

    static void Fill(PKCS11V220& layer) {
        using namespace TestSupport;
        EvpPkeyPtr caKey = GenerateKey(KeyType::EcP256);
        const X509Ptr ca = MakeCaCertificate("Ardenta Issuing CA 03", caKey.get());
        const auto issue = [&](EVP_PKEY* key, int index, int daysBefore, int daysAfter) {
            CertOptions options;
            options.key = key;
            options.subject = CommonNames({"Bench card user " + std::to_string(index)});
            options.issuerCertificate = ca.get();
            options.issuerKey = caKey.get();
            options.notBefore = TimeSpec::DaysFromNow(-daysBefore);
            options.notAfter = TimeSpec::DaysFromNow(daysAfter);
            options.basicConstraintsCa = false;
            return MakeCertificate(options);
        };
        // Distinct objects, not distinct keys, beyond the renewed ones: key generation would
        // dominate the preparation without changing what is read.
        EvpPkeyPtr sharedKey = GenerateKey(KeyType::EcP256);
        for (int i = 0; i < kKeyPairs; ++i) {
            EvpPkeyPtr own = i < kRenewedKeys ? GenerateKey(KeyType::EcP256) : nullptr;
            EVP_PKEY* key = own ? own.get() : sharedKey.get();
            const std::string id = IdOf(i);
            if (!layer.CreatePublicKey(id, "Key " + id, key) ||
                !layer.CreatePrivateKey(id, "Key " + id, key)) {
                throw std::runtime_error("creating a key pair failed");
            }
            if (i < kRenewedKeys) {
                const X509Ptr old = issue(key, i, 700, 15);
                if (!layer.CreateCertificate(id, "Key " + id, 0, old.get())) {
                    throw std::runtime_error("CreateCertificate failed");
                }
                Renewed().push_back(issue(key, i, 1, 730));
            }
        }
        EvpPkeyPtr fillerKey = GenerateKey(KeyType::EcP256);
        for (int i = kRenewedKeys; i < kCertificates; ++i) {
            const X509Ptr certificate = SelfSigned(fillerKey.get(), i + 1);
            const std::string id = VtrCommon::FormatText("f%03x", i);
            if (!layer.CreateCertificate(id, "Certificate " + id, 0, certificate.get())) {
                throw std::runtime_error("CreateCertificate failed");
            }
        }
    }

    // certrefresh-cli `cli` on the card with `arguments`; its exit code.
    int RunCli(const std::string& cli, const std::vector<std::string>& arguments) const {
        const auto& folder = token.Folder();
        std::vector<std::string> argv = {cli,    "--lang",   "en",          "--store",
                                         "card", "--module", kSoftHsmModule};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Run(argv, {"HOME=" + (folder / "home").string(),
                          "XDG_STATE_HOME=" + (folder / "state").string(), "CERTREFRESH_NSSDB=",
                          "CERTREFRESH_PKCS11_MODULE=", "CERTREFRESH_EVENT_LOG=", "LC_ALL=C"});
    }
    // The floor program, reading the token or (with `renew`) writing the renewals too.
    int RunFloor(bool renew) const {
        std::vector<std::string> argv = {CERTREFRESH_CARD_FLOOR, kSoftHsmModule, kTokenLabel,
                                         kTokenPin};
        if (renew) argv.push_back((token.Folder() / "floor").string());
        return Run(argv);
    }
    std::string Zip() const { return (token.Folder() / "renewed.zip").string(); }
    std::string PinFile() const { return (token.Folder() / "pin").string(); }

    BenchToken token;
};

CardFixture& Fixture() {
    static CardFixture fixture;
    return fixture;
}

// Processor time (user + system) of the children that ended so far, in milliseconds.
double ChildProcessorMs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Adds the processor time of the runs between construction and Stop to the case's counter.
class ProcessorTime {
  public:
    explicit ProcessorTime(benchmark::State& state) : state_(state) {}
    // The counter: the average per iteration.
    ~ProcessorTime() {
        state_.counters["cpu_ms"] = benchmark::Counter(total_, benchmark::Counter::kAvgIterations);
    }
    void Start() { started_ = ChildProcessorMs(); }
    void Stop() { total_ += ChildProcessorMs() - started_; }

  private:
    benchmark::State& state_;
    double total_ = 0;
    double started_ = 0;
};

// False, with the benchmark ended as failed, when the run did not end as expected.
bool Expect(benchmark::State& state, int exitCode, int expected, const char* what) {
    if (exitCode == expected) return true;
    state.SkipWithError((std::string(what) + " ended with " + std::to_string(exitCode)).c_str());
    return false;
}

// Login, reading the token, the ZIP, the proposals; nothing written.
void BM_CardDryRun(benchmark::State& state, const std::string& cli) {
    CardFixture& fixture = Fixture();
    ProcessorTime processor(state);
    for (auto _ : state) {
        processor.Start();
        const int exitCode = fixture.RunCli(
            cli, {"--pin-file", fixture.PinFile(), "--zip", fixture.Zip(), "--dry-run"});
        processor.Stop();
        if (!Expect(state, exitCode, 0, "the dry run")) {
            break;
        }
    }
}

// The renewal of the 64 keys; the token's files are put back between iterations, untimed.
void BM_CardRenewal(benchmark::State& state, const std::string& cli) {
    CardFixture& fixture = Fixture();
    ProcessorTime processor(state);
    for (auto _ : state) {
        state.PauseTiming();
        fixture.token.Restore();
        std::filesystem::remove_all(fixture.token.Folder() / "state");
        state.ResumeTiming();
        processor.Start();
        const int exitCode =
            fixture.RunCli(cli, {"--pin-file", fixture.PinFile(), "--zip", fixture.Zip(), "--yes"});
        processor.Stop();
        if (!Expect(state, exitCode, 0, "the renewal")) {
            break;
        }
    }
    fixture.token.Restore();
}

// The check of the card, without logging in.
void BM_CardCheck(benchmark::State& state, const std::string& cli) {
    CardFixture& fixture = Fixture();
    ProcessorTime processor(state);
    for (auto _ : state) {
        processor.Start();
        const int exitCode = fixture.RunCli(cli, {"--check", "--zip", fixture.Zip()});
        processor.Stop();
        if (!Expect(state, exitCode, 5, "the check")) {
            break;
        }
    }
}

// The peer: OpenSC's tool listing every object of the token after logging in.
void BM_Pkcs11ToolListObjects(benchmark::State& state) {
    Fixture();
    ProcessorTime processor(state);
    for (auto _ : state) {
        processor.Start();
        const int exitCode = Run({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label",
                                  kTokenLabel, "--login", "--pin", kTokenPin, "--list-objects"});
        processor.Stop();
        if (!Expect(state, exitCode, 0, "pkcs11-tool")) break;
    }
}

// The floor of the dry run: one session reading every object once.
void BM_CardFloorRead(benchmark::State& state) {
    CardFixture& fixture = Fixture();
    ProcessorTime processor(state);
    for (auto _ : state) {
        processor.Start();
        const int exitCode = fixture.RunFloor(false);
        processor.Stop();
        if (!Expect(state, exitCode, 0, "the floor")) break;
    }
}

// The floor of the renewal: that reading, then each renewal written and its old object
// destroyed; the token put back between iterations, untimed.
void BM_CardFloorRenewal(benchmark::State& state) {
    CardFixture& fixture = Fixture();
    ProcessorTime processor(state);
    for (auto _ : state) {
        state.PauseTiming();
        fixture.token.Restore();
        state.ResumeTiming();
        processor.Start();
        const int exitCode = fixture.RunFloor(true);
        processor.Stop();
        if (!Expect(state, exitCode, 0, "the floor renewal")) break;
    }
    fixture.token.Restore();
}

void Register(const std::string& suffix, const std::string& cli) {
    benchmark::RegisterBenchmark(("BM_CardDryRun/" + suffix).c_str(), BM_CardDryRun, cli)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_CardRenewal/" + suffix).c_str(), BM_CardRenewal, cli)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_CardCheck/" + suffix).c_str(), BM_CardCheck, cli)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    Register("current", CERTREFRESH_CLI);
    using Case = void (*)(benchmark::State&);
    const std::pair<const char*, Case> peers[] = {
        {"BM_Pkcs11ToolListObjects", BM_Pkcs11ToolListObjects},
        {"BM_CardFloorRead", BM_CardFloorRead},
        {"BM_CardFloorRenewal", BM_CardFloorRenewal}};
    for (const auto& [name, function] : peers) {
        benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    if (const char* baseline = std::getenv("CERTREFRESH_BENCH_BASELINE_CLI");
        baseline != nullptr && *baseline != '\0') {
        Register("baseline", baseline);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
