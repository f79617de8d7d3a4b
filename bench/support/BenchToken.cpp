/*
 * Builds a throwaway SoftHSM2 token in a temporary folder and gives benchmarks a logged-in
 * connection to it. The constructor writes a configuration, points SOFTHSM2_CONF at it,
 * initialises the token with softhsm2-util, then opens it through OpenLoggedIn, lets the caller
 * fill it and closes it again. That environment variable is shared state of the whole process:
 * both the child tool and the module loaded here find the token through it. Keep must run before
 * Restore, which copies the saved files back.
 */
#include "BenchToken.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace BenchSupport {

int Run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Inherited entries are copied unless a given one has the same name, so the child never sees
    // two values for it. Names are compared whole: a given "PATH=/x" replaces an inherited
    // "PATH=/bin" but leaves "PATHEXT=a" alone.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name(*entry, std::string_view(*entry).find('='));
        bool replaced = false;
        for (const std::string& given : environment) {
            replaced = replaced || given.compare(0, given.find('='), name) == 0;
        }
        if (!replaced) envp.push_back(*entry);
    }
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that asks for input gets end of file at once instead of waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // CERTREFRESH_BENCH_SHOW_OUTPUT set: the output stays, to see why a run failed.
    if (getenv("CERTREFRESH_BENCH_SHOW_OUTPUT") == nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

X509Ptr SelfSigned(EVP_PKEY* key, int serial) {
    X509Ptr certificate(X509_new());
    // The encoded version counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // This pointer belongs to the certificate, so the entry added below changes the subject
    // directly and nothing is freed here.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const std::string commonName = "Bench certificate " + std::to_string(serial);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // Copies the finished subject, so it has to follow the common name entry; equal names make the
    // certificate self-issued.
    X509_set_issuer_name(certificate.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * 365);
    X509_set_pubkey(certificate.get(), key);
    // The signature covers all the fields set above, so signing comes last.
    X509_sign(certificate.get(), key, EVP_sha256());
    return certificate;
}

std::unique_ptr<PKCS11V220> OpenLoggedIn() {
    auto layer = CreatePKCS11(DynamicLibrary::Load(kSoftHsmModule));
    if (!layer || !layer->IsInitialized()) throw std::runtime_error("SoftHSM2 not usable");
    bool found = false;
    // The slot is found by token label rather than by number. Leaving the loop at the match keeps
    // that slot selected for the session opened below.
    for (const CK_SLOT_ID slot : layer->GetSlotList(true)) {
        layer->SelectSlot(slot);
        const auto info = layer->GetTokenInfo();
        if (info && info->label == kTokenLabel) {
            found = true;
            break;
        }
    }
    if (!found || !layer->OpenSession(true) || !layer->Login(kTokenPin, false, nullptr)) {
        throw std::runtime_error("bench token not found or login failed");
    }
    return layer;
}

// Undoes OpenLoggedIn in reverse order and leaves the caller's pointer null.
void Close(std::unique_ptr<PKCS11V220>& layer) {
    layer->Logout();
    layer->CloseSession();
    layer.reset();
}

BenchToken::BenchToken(const std::function<void(PKCS11V220&)>& fill) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "certrefresh-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    directory_ = pattern;
    // The configuration names this folder as the token store, so it is created before the tool
    // runs.
    std::filesystem::create_directory(directory_ / "tokens");
    const std::string config = (directory_ / "softhsm2.conf").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before softhsm2-util reads it.
    std::ofstream(config) << "directories.tokendir = " << (directory_ / "tokens").string()
                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // Set before the tool starts, because the child inherits it, and before OpenLoggedIn loads the
    // module. An existing value is overwritten.
    setenv("SOFTHSM2_CONF", config.c_str(), 1);
    if (Run({"softhsm2-util", "--init-token", "--free", "--label", kTokenLabel, "--pin", kTokenPin,
             "--so-pin", "12345678"}) != 0) {
        throw std::runtime_error("softhsm2-util failed");
    }
    auto layer = OpenLoggedIn();
    fill(*layer);
    Close(layer);
}

BenchToken::~BenchToken() {
    // The error code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void BenchToken::Keep() {
    const auto kept = directory_ / "kept";
    // Clearing the earlier copy keeps files of a previous Keep from mixing with the new ones. On
    // the first call there is nothing to remove, which is not an error.
    std::filesystem::remove_all(kept);
    std::filesystem::copy(directory_ / "tokens", kept, std::filesystem::copy_options::recursive);
}

void BenchToken::Restore() {
    // The folder is removed whole, so objects created since Keep disappear as well as changed ones
    // reverting. The kept copy stays, so Restore can be repeated.
    std::filesystem::remove_all(directory_ / "tokens");
    std::filesystem::copy(directory_ / "kept", directory_ / "tokens",
                          std::filesystem::copy_options::recursive);
}

}  // namespace BenchSupport
