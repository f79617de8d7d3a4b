#include "app/ResultReport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "certs/Fingerprint.h"
#include "common/DisplayText.h"
#include "common/StringTable.h"
#include "platform/ApiError.h"

namespace {

constexpr unsigned kNewPfxFileLabel = 108;
constexpr unsigned kFingerprintOfOldLabel = 292;
constexpr unsigned kFingerprintOfNewLabel = 293;
constexpr unsigned kOldCertificateLabel = 298;
constexpr unsigned kNewCertificateLabel = 299;
constexpr const char* kRowSeparator = "----------------";

// Closes the descriptor on every path; the caller closes explicitly to see close errors.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

bool WriteAll(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// Removes the temporary file unless it became the report.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    void Keep() { path_.clear(); }

  private:
    std::string path_;
};

// A report saved through a symbolic link replaces the file the link points at.
std::string ResolvedTarget(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) return path;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

std::string TemporaryNameBeside(const std::string& target) {
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    return (folder.empty() ? std::filesystem::path(".") : folder).string() +
           "/.certrefresh-report-XXXXXX";
}

// The mode of the file being replaced; for a new file what creating it would have given.
mode_t ModeFor(const std::string& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) return existing.st_mode & 07777;
    // Reports are saved on the user-interface thread while no other thread creates files.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

ResultReport BuildResultReport(const NewCertificateMap& newCertificates,
                               const CertificateSet& processedCertificates,
                               const std::map<std::string, std::string>& renewedFingerprints,
                               const std::string& newPfxPath,
                               const CertificateDescriber& describe) {
    ResultReport report;
    report.newPfxPath = newPfxPath;
    for (X509* oldCertificate : processedCertificates) {
        ResultReportRow row;
        row.oldFingerprint = GetCertificateFingerprint(oldCertificate);
        row.oldDescription = describe(oldCertificate);
        if (const auto renewed = renewedFingerprints.find(row.oldFingerprint);
            renewed != renewedFingerprints.end() && !renewed->second.empty()) {
            row.succeeded = true;
            row.newFingerprint = renewed->second;
            if (const auto found = newCertificates.find(row.newFingerprint);
                found != newCertificates.end() && found->second != nullptr) {
                row.newDescription = describe(found->second);
            }
        }
        report.rows.push_back(std::move(row));
    }
    return report;
}

std::vector<std::string> ResultReportLines(const ResultReport& report) {
    using VtrCommon::LoadString;
    std::vector<std::string> lines;
    bool first = true;
    for (const ResultReportRow& row : report.rows) {
        if (!first) lines.emplace_back(kRowSeparator);
        first = false;
        lines.push_back(LoadString(kOldCertificateLabel));
        lines.push_back(row.oldDescription);
        lines.push_back(LoadString(kFingerprintOfOldLabel));
        lines.push_back(row.oldFingerprint);
        lines.push_back(LoadString(kNewCertificateLabel));
        lines.push_back(row.newDescription);
        lines.push_back(LoadString(kFingerprintOfNewLabel));
        lines.push_back(row.newFingerprint);
    }
    if (!report.newPfxPath.empty()) {
        lines.push_back(LoadString(kNewPfxFileLabel));
        lines.push_back(report.newPfxPath);
    }
    return lines;
}

std::string ResultReportFileText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        // A description may hold a line break or a terminal sequence of its own: the saved
        // report shows it as an escape, so each line stays one line.
        text += VtrCommon::EscapeControlCharacters(line);
        text += "\r\n";
    }
    return text;
}

bool SaveResultReport(const std::string& path, const std::vector<std::string>& lines,
                      bool showMessageBox, const ReplaceCheck& mayReplace) {
    // The report goes into a temporary file beside the target that replaces it only when
    // complete: a failed save never leaves half a report in place of an old file.
    const std::string target = ResolvedTarget(path);
    std::string temporary = TemporaryNameBeside(target);
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        ReportApiError("open", errno, showMessageBox);
        return false;
    }
    TemporaryFile cleanup(temporary);
    if (::fchmod(file.get(), ModeFor(target)) != 0 ||
        !WriteAll(file.get(), ResultReportFileText(lines)) || ::fsync(file.get()) != 0) {
        ReportApiError("write", errno, showMessageBox);
        return false;
    }
    if (::close(file.release()) != 0) {
        ReportApiError("close", errno, showMessageBox);
        return false;
    }
    // The file replaced is the one the target names now, which may not be the one it named
    // when the run started.
    struct stat replaced {};
    if (mayReplace && ::stat(target.c_str(), &replaced) == 0 &&
        !mayReplace(replaced.st_dev, replaced.st_ino)) {
        return false;
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        ReportApiError("rename", errno, showMessageBox);
        return false;
    }
    cleanup.Keep();
    return true;
}
