#include "StoresTestKit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace StoresTest {

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "certrefresh-stores-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

ProcessResult Run(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    size_t sent = 0;
    if (input.empty()) close(in[1]);
    ProcessResult result;
    pollfd fds[3] = {
        {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input.empty() ? -1 : in[1], POLLOUT, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 3, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? result.output : result.errors).append(buffer, static_cast<size_t>(n));
                }
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(fds[2].fd, input.data() + sent, input.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n <= 0 || sent == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    if (fds[2].fd >= 0) close(fds[2].fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProcessResult RunChecked(const std::vector<std::string>& argv, const std::string& input) {
    ProcessResult result = Run(argv, input);
    if (result.exitCode != 0) {
        std::string command;
        for (const auto& arg : argv) command += arg + " ";
        ADD_FAILURE() << command << "exited with " << result.exitCode << ": " << result.errors;
    }
    return result;
}

fs::path CertificateMaker::Key(const std::string& name, KeyKind kind) {
    const fs::path path = folder_ / (name + ".key.pem");
    if (kind == KeyKind::Rsa) {
        RunChecked({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", path.string()});
    } else {
        RunChecked({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", path.string()});
    }
    return path;
}

fs::path CertificateMaker::Ca(const std::string& name, const fs::path& key,
                              const std::string& subject) {
    const fs::path path = folder_ / (name + ".pem");
    RunChecked({"openssl", "req", "-new", "-x509", "-key", key.string(), "-subj", subject, "-days",
                "3650", "-set_serial", std::to_string(++serial_), "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign", "-out", path.string()});
    return path;
}

fs::path CertificateMaker::Issue(const std::string& name, const fs::path& key,
                                 const std::string& subject, const fs::path& caCertificate,
                                 const fs::path& caKey, int days, const std::string& keyUsage) {
    const fs::path request = folder_ / (name + ".csr");
    const fs::path extensions = folder_ / (name + ".ext");
    const fs::path path = folder_ / (name + ".pem");
    RunChecked({"openssl", "req", "-new", "-key", key.string(), "-subj", subject, "-out",
                request.string()});
    std::ofstream(extensions) << "basicConstraints=CA:FALSE\n"
                              << (keyUsage.empty() ? "" : "keyUsage=" + keyUsage + "\n");
    RunChecked({"openssl", "x509", "-req", "-in", request.string(), "-CA", caCertificate.string(),
                "-CAkey", caKey.string(), "-set_serial", std::to_string(++serial_), "-days",
                std::to_string(days), "-extfile", extensions.string(), "-out", path.string()});
    return path;
}

X509Ptr LoadCertificate(const fs::path& pem) {
    BioPtr bio(BIO_new_file(pem.c_str(), "r"));
    if (!bio) throw std::runtime_error("cannot read " + pem.string());
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) throw std::runtime_error("no certificate in " + pem.string());
    X509_check_purpose(certificate.get(), -1, 0);
    return certificate;
}

EvpPkeyPtr LoadKey(const fs::path& pem) {
    BioPtr bio(BIO_new_file(pem.c_str(), "r"));
    if (!bio) throw std::runtime_error("cannot read " + pem.string());
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw std::runtime_error("no key in " + pem.string());
    return key;
}

std::string CertificatePem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::vector<unsigned char> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> FolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace StoresTest

#include "common/StringTable.h"
#include "platform/EventLog.h"

namespace StoresTest {

ReportCapture::ReportCapture() {
    VtrCommon::SetLanguage(VtrCommon::Language::English);
    setenv("CERTREFRESH_EVENT_LOG", (folder_ / "events.log").c_str(), 1);
    OpenEventSource("certrefresh-stores-test");
    SetMessageBoxHandler([this](const std::string& text, MessageIcon icon) {
        boxes_.push_back({text, icon});
    });
}

ReportCapture::~ReportCapture() {
    SetMessageBoxHandler(nullptr);
    CloseEventSource();
    unsetenv("CERTREFRESH_EVENT_LOG");
}

std::vector<std::string> ReportCapture::Events() {
    std::vector<std::string> events;
    std::ifstream in(folder_ / "events.log");
    std::string line;
    while (std::getline(in, line)) events.push_back(line.substr(line.find(' ') + 1));
    return events;
}

}  // namespace StoresTest
