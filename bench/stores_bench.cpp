// One PKCS#12 rewrite against the openssl command doing the same rebuild (parse the old
// file, export the key with the new certificate and the CA certificates).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "certs/Fingerprint.h"
#include "certs/OpenSslPtr.h"
#include "stores/OpenSslProviders.h"
#include "stores/Pkcs12Rewrite.h"

// POSIX leaves this declaration to the program. Run hands it to each child, so the openssl
// commands see the same environment as the benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program without a shell, stdin and stdout optionally redirected to files.
int Run(const std::vector<std::string>& argv, const std::string& in = "",
        const std::string& out = "") {
    // The file actions are carried out in the child before the program starts, so the benchmark's
    // own descriptors stay as they are.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY,
                                     0);
    // O_TRUNC empties what an earlier iteration wrote, and mode 0600 keeps a newly created file to
    // its owner, which matters for key-out.pem because it receives an unencrypted private key.
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The argument array only borrows the strings of `argv`, which outlive the spawn, and must end
    // with a null pointer. The cast is needed because the spawn interface takes non-const
    // pointers.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself. With no child started there is nothing to wait
    // for, so -1 comes back, as it does for a child ended by a signal.
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Used for setup steps, where a failure makes everything after it useless. The message takes the
// program and its subcommand, such as "failed: openssl req", so `argv` needs at least two entries.
void RunChecked(const std::vector<std::string>& argv) {
    if (Run(argv) != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
}

// The old file, the renewed certificate and the CA certificate, made once.
struct Fixture {
    Fixture() {
        // mkdtemp replaces the six X characters in place, so `pattern` holds the real folder name
        // only after the call.
        std::string pattern = (fs::temp_directory_path() / "certrefresh-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        folder = pattern;
        const auto path = [&](const char* name) { return (folder / name).string(); };
        RunChecked({"openssl", "genpkey", "-algorithm", "RSA", "-out", path("ca.key")});
        RunChecked({"openssl", "req", "-new", "-x509", "-key", path("ca.key"), "-subj",
                    "/CN=Bench CA", "-days", "3650", "-out", path("ca.pem")});
        RunChecked({"openssl", "genpkey", "-algorithm", "RSA", "-out", path("user.key")});
        // One request serves both certificates below, so old.pem and new.pem carry the same public
        // key and the renewed one fits the private key already in old.pfx.
        RunChecked({"openssl", "req", "-new", "-key", path("user.key"), "-subj", "/CN=Bench User",
                    "-out", path("user.csr")});
        for (const auto& [name, days] : {std::pair{"old.pem", "30"}, std::pair{"new.pem", "400"}}) {
            RunChecked({"openssl", "x509", "-req", "-in", path("user.csr"), "-CA", path("ca.pem"),
                        "-CAkey", path("ca.key"), "-days", days, "-out", path(name)});
        }
        // The command benchmark exports with the same -legacy and -nomaciter options, so its
        // result is protected in the same way as this input.
        RunChecked({"openssl", "pkcs12", "-export", "-legacy", "-nomaciter", "-inkey",
                    path("user.key"), "-in", path("old.pem"), "-certfile", path("ca.pem"),
                    "-passout", "pass:secret", "-out", path("old.pfx")});
        // Parsed once here, so reading PEM files stays out of the measured loops.
        old = LoadPem(path("old.pem"));
        renewed = LoadPem(path("new.pem"));
    }
    ~Fixture() { fs::remove_all(folder); }

    static X509Ptr LoadPem(const std::string& file) {
        BioPtr bio(BIO_new_file(file.c_str(), "r"));
        return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }

    fs::path folder;
    X509Ptr old, renewed;
};

// The fixture is built on the first call and shared afterwards. Both benchmarks call this before
// their loop, so key generation and signing are not timed, even when the library runs a benchmark
// function several times to settle the iteration count.
Fixture& GetFixture() {
    static Fixture fixture;
    return fixture;
}

void BM_RewritePkcs12File(benchmark::State& state) {
    Fixture& f = GetFixture();
    const std::string fingerprint = GetCertificateFingerprint(f.old.get());
    const std::string old = (f.folder / "old.pfx").string();
    // Only the loop body is timed; the fingerprint and the path are prepared above it.
    for (auto _ : state) {
        std::string newPath;
        if (!RewritePkcs12File(old, SecretString("secret"), f.renewed.get(), newPath,
                               fingerprint)) {
            // SkipWithError only marks the run as failed, so the loop has to be left explicitly.
            state.SkipWithError("rewrite failed");
            break;
        }
        benchmark::DoNotOptimize(newPath);
    }
}
BENCHMARK(BM_RewritePkcs12File)->Unit(benchmark::kMillisecond);

void BM_OpensslCommandRebuild(benchmark::State& state) {
    Fixture& f = GetFixture();
    const auto path = [&](const char* name) { return (f.folder / name).string(); };
    for (auto _ : state) {
        // The first command writes the unencrypted key to its standard output, redirected to
        // key-out.pem, and the second reads that file by name, so they must run in this order.
        // Starting both processes is part of the measured time. The children's work shows in the
        // wall time, not in the benchmark's own CPU time.
        const int parsed = Run({"openssl", "pkcs12", "-legacy", "-in", path("old.pfx"), "-passin",
                                "pass:secret", "-nocerts", "-nodes"},
                               "", path("key-out.pem"));
        const int exported =
            Run({"openssl", "pkcs12", "-export", "-legacy", "-nomaciter", "-inkey",
                 path("key-out.pem"), "-in", path("new.pem"), "-certfile", path("ca.pem"),
                 "-passout", "pass:secret", "-out", path("command.pfx")});
        if (parsed != 0 || exported != 0) {
            state.SkipWithError("openssl command failed");
            break;
        }
    }
}
BENCHMARK(BM_OpensslCommandRebuild)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Declared first so that it exists before a benchmark builds the fixture and until the last
    // one has finished.
    OpenSslProviders providers;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
