/*
 * Runs the command-line program as a child process in a temporary folder and prepares the keys,
 * certificates, archives, NSS databases and HTTPS repository it works on. The fixture keeps one
 * environment list: starting a repository rewrites entries in it, and the next run picks them up,
 * so a repository has to be started before the run that should reach it. A run returns its exit
 * code and texts, while its events are read back from a log file in the same folder. The
 * certificate helpers call openssl, certutil, pk12util and zip, and throw when one of these exits
 * with an error.
 */
#include "CliTestKit.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "certs/Fingerprint.h"

using namespace TestSupport;

namespace {

// A file that cannot be opened yields an empty string, not an error; Events() relies on that when
// no run has written the log yet. Binary mode keeps the bytes unchanged, so the result also serves
// for DER content.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// For setup tools whose failure makes the rest of a test meaningless: a nonzero exit becomes an
// exception that carries the command line and both output streams.
ProcessResult RunChecked(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
    ProcessResult result = RunProcess(argv, options);
    if (result.exitCode != 0) {
        std::string command;
        for (const std::string& part : argv) command += part + " ";
        throw std::runtime_error(command + "failed: " + result.output + result.errors);
    }
    return result;
}

// Every PEM certificate in `text`.
std::vector<X509Ptr> PemCertificates(const std::string& text) {
    std::vector<X509Ptr> certificates;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    // Searching on from at + 1 finds the next header, since the current one cannot match again. A
    // header without an end line stops the loop, and the blocks found before it are kept.
    for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        const size_t stop = text.find(end, at);
        if (stop == std::string::npos) break;
        certificates.push_back(FromPem(text.substr(at, stop + end.size() - at) + "\n"));
    }
    return certificates;
}

}  // namespace

CliTest::CliTest() {
    BypassProxies();
    environment = {
        "LC_ALL=C",
        "LANG=C",
        "HOME=" + folder.path().string(),
        "CERTREFRESH_EVENT_LOG=" + Path("events.log").string(),
        // Nothing listens there: a test that forgot to start the repository fails at once.
        "CERTREFRESH_REPOSITORY_URL=https://127.0.0.1:9/",
    };
}

CliTest::Run CliTest::RunCli(const std::vector<std::string>& arguments, const std::string& input) {
    return RunCliThrough({}, arguments, input);
}

CliTest::Run CliTest::RunCliThrough(const std::vector<std::string>& launcher,
                                    const std::vector<std::string>& arguments,
                                    const std::string& input) {
    std::vector<std::string> argv = launcher;
    argv.push_back(CERTREFRESH_CLI);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.input = input;
    options.environment = environment;
    options.workingDirectory = folder.path();
    const ProcessResult result = RunProcess(argv, options);
    // EXPECT, not ASSERT, because ASSERT needs a function that returns void. A run killed by a
    // signal is recorded as a failure, and the caller still gets its output.
    EXPECT_EQ(result.signal, 0) << result.errors;
    return {result.exitCode, result.output, result.errors};
}

void CliTest::SetEnvironment(const std::string& name, const std::string& value) {
    // The "=" belongs to the prefix so that setting "HOME" removes "HOME=/x" but leaves
    // "HOMEPAGE=y" alone.
    const std::string prefix = name + "=";
    std::erase_if(environment,
                  [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
    environment.push_back(prefix + value);
}

std::vector<CapturedEvent> CliTest::Events() const {
    std::vector<CapturedEvent> events;
    std::istringstream in(ReadText(Path("events.log")));
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find(' ');
        // Without any space, first is npos and first + 1 wraps to 0, so second becomes npos too
        // and the line is skipped below.
        const size_t second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        // The first field is dropped and the text keeps its own spaces: "t1 Renewed two words"
        // gives "Renewed" and "two words".
        events.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return events;
}

std::vector<std::string> CliTest::EventTexts(const std::string& type) const {
    std::vector<std::string> texts;
    for (const CapturedEvent& event : Events()) {
        if (event.type == type) texts.push_back(event.text);
    }
    return texts;
}

void CliTest::StartRepository(const std::filesystem::path& certsDir) {
    RepoServerOptions options;
    options.certsDir = certsDir;
    StartRepository(std::move(options), true);
}

void CliTest::StartScriptedRepository(const std::string& responsesJson, bool trusted) {
    RepoServerOptions options;
    options.responsesJson = responsesJson;
    StartRepository(std::move(options), trusted);
}

std::vector<RecordedRequest> CliTest::RepositoryRequests() const {
    return repository_ ? repository_->Requests() : std::vector<RecordedRequest>{};
}

void CliTest::StartRepository(RepoServerOptions options, bool trusted) {
    // A folder per server: a new server must not read an earlier one's port file.
    repository_.reset();
    // The counter goes up before use, so the folders are "repository-1", "repository-2" and so on
    // within one test.
    options.folder = Path("repository-" + std::to_string(++repositories_));
    std::filesystem::create_directories(options.folder);
    options.pki = MakeServerPki(options.folder, "repo", "CertRefresh Test Repository CA", 7);
    // Copied before options is moved into the server, because the path is needed again below.
    const std::filesystem::path caFile = options.pki.caFile;
    repository_.emplace(std::move(options));
    SetEnvironment("CERTREFRESH_REPOSITORY_URL", repository_->RepositoryUrl());
    // When trusted is false, CERTREFRESH_CA_FILE is left as it stands, neither set nor removed.
    if (trusted) SetEnvironment("CERTREFRESH_CA_FILE", caFile.string());
}

std::string SystemPython() {
    const char* configured = std::getenv("CERTREFRESH_PYTHON");
    // A variable that is set but empty counts as not set.
    return configured != nullptr && *configured != '\0' ? configured : "/usr/bin/python3";
}

std::string ReadFileText(const std::filesystem::path& path) {
    return ReadText(path);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty last element, but empty lines in between are kept: "a\n\nb\n"
    // gives "a", "" and "b".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void WriteCertificateFolder(const std::filesystem::path& folder,
                            const std::vector<X509*>& certificates) {
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < certificates.size(); ++i) {
        // The number is the position in the vector, so a second call on the same folder overwrites
        // files from "renewed-0.der" on.
        WriteDerFile(folder / ("renewed-" + std::to_string(i) + ".der"), certificates[i]);
    }
}

RenewedKeyTest::RenewedKeyTest(size_t keyIndex, const std::string& subject)
    : authority(AcceptedAuthority()), key(GetTestKey(KeyType::Rsa2048, keyIndex)) {
    // Both certificates share key and subject, so the program can match the second to the first as
    // its renewal. The key pointer is not freed by this class.
    oldCertificate = IssueUserCertificate(authority, key, subject, 300, 20);
    newCertificate = IssueUserCertificate(authority, key, subject, 1, 700);
    WriteCertificateZip(Path("renewed.zip"), {newCertificate.get()});
}

void WritePublicKeyDerFile(const std::filesystem::path& path, EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, and it has to be released with
    // OPENSSL_free once the bytes are copied.
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) throw std::runtime_error("i2d_PUBKEY failed");
    WriteFile(path, std::vector<unsigned char>(der, der + length));
    OPENSSL_free(der);
}

void WriteCertificateZip(const std::filesystem::path& zipFile,
                         const std::vector<X509*>& certificates) {
    const std::filesystem::path staging =
        zipFile.parent_path() / (zipFile.stem().string() + "-files");
    WriteCertificateFolder(staging, certificates);
    // -j stores bare file names without the staging folder's path. The files are added in
    // directory order, which is unspecified, so tests cannot count on the order of the vector.
    std::vector<std::string> argv = {"zip", "-q", "-j", zipFile.string()};
    for (const auto& entry : std::filesystem::directory_iterator(staging)) {
        argv.push_back(entry.path().string());
    }
    RunChecked(argv);
}

// The password file lies beside the database, "nssdb.password" for "nssdb". Its path is built from
// directory_, not from the parameter, which has been moved from by then; directory_ must therefore
// stay declared before passwordFile_.
CertutilDatabase::CertutilDatabase(std::filesystem::path directory, std::string password)
    : directory_(std::move(directory)),
      password_(std::move(password)),
      passwordFile_(directory_.parent_path() / (directory_.filename().string() + ".password")) {
    std::filesystem::create_directories(directory_);
    // Written for an empty password too, because Certutil() passes this file on every call.
    WriteFile(passwordFile_, password_ + "\n");
    if (password_.empty()) {
        RunChecked({"certutil", "-N", "-d", Spec(), "--empty-password"});
    } else {
        RunChecked({"certutil", "-N", "-d", Spec(), "-f", passwordFile_.string()});
    }
}

// certutil cannot take in a loose private key, so key and certificate travel through a PKCS#12
// file. Its password "import" serves that transfer alone and has to be the same in both commands.
// The nickname also becomes part of file names, so it must not contain a slash.
void CertutilDatabase::ImportWithKey(const std::string& nickname, EVP_PKEY* key,
                                     X509* certificate) const {
    const std::filesystem::path p12 = directory_ / (nickname + ".p12");
    const std::filesystem::path keyPem = directory_ / (nickname + ".key.pem");
    const std::filesystem::path certPem = directory_ / (nickname + ".cert.pem");
    WritePrivateKeyPemFile(keyPem, key);
    WritePemFile(certPem, certificate);
    const ProcessResult exported =
        RunOpenssl({"pkcs12", "-export", "-in", certPem.string(), "-inkey", keyPem.string(),
                    "-name", nickname, "-out", p12.string(), "-passout", "pass:import"});
    if (exported.exitCode != 0) throw std::runtime_error("openssl pkcs12: " + exported.errors);
    RunChecked({"pk12util", "-i", p12.string(), "-d", Spec(), "-W", "import", "-K", password_});
    std::filesystem::remove(p12);
    std::filesystem::remove(keyPem);
}

void CertutilDatabase::ImportCertificate(const std::string& nickname, X509* certificate) const {
    const std::filesystem::path certPem = directory_ / (nickname + ".cert.pem");
    WritePemFile(certPem, certificate);
    // The trust ",," gives the certificate no trust for any use.
    RunChecked(
        {"certutil", "-A", "-d", Spec(), "-n", nickname, "-t", ",,", "-i", certPem.string()});
}

std::string CertutilDatabase::Certutil(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"certutil"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The database and password options come last, so callers pass just the command and its own
    // options. The password file keeps certutil from asking on a terminal.
    argv.insert(argv.end(), {"-d", Spec(), "-f", passwordFile_.string()});
    return RunChecked(argv).output;
}

std::set<std::string> CertutilDatabase::Fingerprints() const {
    std::set<std::string> fingerprints;
    std::set<std::string> nicknames;
    // "<nickname>   <trust>", after a header that ends with an empty line.
    const std::vector<std::string> lines = Lines(Certutil({"-L"}));
    for (size_t i = 3; i < lines.size(); ++i) {
        std::string line = lines[i];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // Trust flags contain no space, so the last space separates them from a nickname that may
        // have some: "Client Cert   u,u,u" gives "Client Cert". An empty line has no space and is
        // skipped.
        const size_t gap = line.find_last_of(' ');
        if (gap == std::string::npos) continue;
        std::string nickname = line.substr(0, gap);
        while (!nickname.empty() && nickname.back() == ' ') nickname.pop_back();
        if (!nickname.empty()) nicknames.insert(nickname);
    }
    for (const std::string& nickname : nicknames) {
        // One nickname can stand for several certificates, and -a prints each as a PEM block.
        // Collecting the nicknames in a set first avoids asking twice for the same one.
        for (const X509Ptr& certificate : PemCertificates(Certutil({"-L", "-n", nickname, "-a"}))) {
            fingerprints.insert(GetCertificateFingerprint(certificate.get()));
        }
    }
    return fingerprints;
}

std::string CertutilDatabase::KeyListing() const {
    return Certutil({"-K"});
}
