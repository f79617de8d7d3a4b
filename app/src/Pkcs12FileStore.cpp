#include "Pkcs12FileStore.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "StoreRenewalLock.h"
#include "certs/CommonName.h"
#include "certs/Fingerprint.h"
#include "certs/SamePublicKey.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "stores/Pkcs12File.h"
#include "stores/Pkcs12Iterations.h"
#include "stores/Pkcs12Password.h"
#include "stores/Pkcs12Rewrite.h"

namespace {

constexpr unsigned kStringNothingToDo = 102;
constexpr unsigned kStringCannotOpen = 236;
constexpr unsigned kStringCannotParse = 237;

void ReportTooManyIterations(std::uint64_t count) {
    ReportEvent(EVENTLOG_ERROR_TYPE,
                VtrCommon::FormatText("PKCS#12 iteration count %llu is above the limit of %llu!",
                                      static_cast<unsigned long long>(count),
                                      static_cast<unsigned long long>(kMaxPkcs12Iterations)));
}

// Why a file could not be read.
enum class PfxFailure {
    None,
    CannotOpen,  // the file cannot be opened
    NotPkcs12,   // not a PKCS#12 file, or above the iteration limit
    NoPassword   // no password opens it: none was given, or the question was cancelled
};

// Reads the PKCS#12 file at `path` into `reading`: the certificate that belongs to the
// file's key is the candidate when one of the accepted issuers issued it, the file's other
// certificates are the issuers at hand. The key itself is dropped at once.
PfxFailure ReadPfx(const std::string& path, const IssuerNameSet& issuerNames,
                   const std::function<std::optional<FoundPkcs12Password>(PKCS12*)>& findPassword,
                   StoreReading& reading) {
    Pkcs12ReadResult file = ReadPkcs12File(path);
    if (file.status == Pkcs12ReadStatus::CannotOpen) {
        ReportEvent(EVENTLOG_ERROR_TYPE, "Cannot open " + file.openError);
        return PfxFailure::CannotOpen;
    }
    if (file.status == Pkcs12ReadStatus::TooManyIterations) {
        ReportTooManyIterations(file.iterationCount);
        return PfxFailure::NotPkcs12;
    }
    if (file.status != Pkcs12ReadStatus::Ok || !file.container) return PfxFailure::NotPkcs12;

    std::optional<FoundPkcs12Password> found = findPassword(file.container.get());
    if (!found) return PfxFailure::NoPassword;
    Pkcs12Content content;
    std::optional<std::uint64_t> refusedIterations;
    const bool parsed =
        ParsePkcs12(file.container.get(), Pkcs12PasswordBytes(found->form, found->password),
                    content, &refusedIterations);
    reading.pfxPassword = std::move(found->password);
    if (!parsed) {
        if (refusedIterations) ReportTooManyIterations(*refusedIterations);
        return PfxFailure::NotPkcs12;
    }
    const bool withKey = content.key != nullptr;
    content.key.reset();  // the key stays in the file; it is not needed here
    if (content.caCertificates) {
        while (sk_X509_num(content.caCertificates.get()) > 0) {
            reading.issuerCertificates.Insert(X509Ptr(sk_X509_shift(content.caCertificates.get())));
        }
    }
    if (withKey && content.certificate) {
        X509_check_purpose(content.certificate.get(), -1, 0);
        if (IsFromAcceptedIssuer(content.certificate.get(), issuerNames)) {
            reading.candidates.Insert(std::move(content.certificate));
        }
    }
    reading.keyIdentifiers = GetKeyIdentifiers(reading.candidates.view());
    reading.source = RenewalSource::ForPfxFile(
        path, reading.pfxPassword ? &*reading.pfxPassword : nullptr, reading.candidates.view());
    return PfxFailure::None;
}

// The certificate of a PKCS#12 file opened with `password`; null when it cannot be read.
X509Ptr CertificateOfPfx(const std::string& path, const Pkcs12Password& password) {
    const Pkcs12ReadResult file = ReadPkcs12File(path);
    if (file.status != Pkcs12ReadStatus::Ok || !file.container) return nullptr;
    std::optional<FoundPkcs12Password> found = ProbePkcs12Password(file.container.get(), password);
    if (!found) return nullptr;
    Pkcs12Content content;
    const bool parsed = ParsePkcs12(file.container.get(),
                                    Pkcs12PasswordBytes(found->form, found->password), content);
    return parsed ? std::move(content.certificate) : nullptr;
}

// A renewal writes "<name>_<YYYYMMDD>.<ext>" beside the old file, with the same key and
// password: the first such file (by name, at most a few looked at) whose certificate has
// the old one's key and expires later.
std::string RenewedFileBeside(const std::string& pfxPath, X509* old,
                              const Pkcs12Password& password) {
    namespace fs = std::filesystem;
    constexpr size_t kMaxLookedAt = 16;
    const fs::path path(pfxPath);
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    std::error_code error;
    std::vector<fs::path> candidates;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() != stem.size() + 9 + extension.size() || name.rfind(stem + "_", 0) != 0 ||
            name.substr(name.size() - extension.size()) != extension) {
            continue;
        }
        const std::string date = name.substr(stem.size() + 1, 8);
        if (std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            candidates.push_back(it->path());
        }
    }
    std::sort(candidates.begin(), candidates.end());
    if (candidates.size() > kMaxLookedAt) candidates.resize(kMaxLookedAt);
    for (const fs::path& candidate : candidates) {
        const X509Ptr certificate = CertificateOfPfx(candidate.string(), password);
        if (!certificate) continue;
        if (HaveSamePublicKey(certificate.get(), old) &&
            ASN1_TIME_compare(X509_get0_notAfter(certificate.get()), X509_get0_notAfter(old)) > 0) {
            return candidate.filename().string();
        }
    }
    return {};
}

}  // namespace

std::string Pkcs12FileStore::RunText() {
    return "PFX/P12 file";
}

std::string Pkcs12FileStore::DocumentLocation(const RenewalSource*, const std::string& namedFile) {
    return namedFile;
}

std::vector<std::string> Pkcs12FileStore::FilesWritten(const RenewalSource& source, X509* renewed) {
    if (renewed == nullptr) return {};
    std::optional<std::string> path =
        RenewedPkcs12Path(source.pfxPath, X509_get0_notAfter(renewed));
    if (!path) return {};
    return {std::move(*path)};
}

void Pkcs12FileStore::Look(std::vector<std::unique_ptr<StoreReading>>& readings,
                           std::vector<StoreNotRead>& notRead) {
    const CheckStore& where = settings_.where;
    auto reading = std::make_unique<StoreReading>();
    reading->name = where.name;
    reading->location = where.location;
    bool passwordGiven = false;
    const PfxFailure failure = ReadPfx(
        where.location, settings_.issuerNames,
        [this, &passwordGiven](PKCS12* container) {
            passwordGiven = settings_.pfxPassword.has_value();
            return ProbePkcs12Password(container, settings_.pfxPassword);
        },
        *reading);
    FailureKind reason = FailureKind::None;
    switch (failure) {
        case PfxFailure::None:
            break;
        case PfxFailure::CannotOpen:
            reason = FailureKind::LookFileNotOpened;
            break;
        case PfxFailure::NotPkcs12:
            reason = FailureKind::LookNotPkcs12;
            break;
        case PfxFailure::NoPassword:
            reason = passwordGiven ? FailureKind::LookIncorrectPassword
                                   : FailureKind::LookPasswordNeeded;
            break;
    }
    if (reason != FailureKind::None) {
        notRead.push_back({where, {reason, {}, {}}});
        return;
    }
    if (!reading->candidates.empty()) {
        reading->renewedBeside =
            RenewedFileBeside(where.location, *reading->candidates.begin(), settings_.pfxPassword);
    }
    readings.push_back(std::move(reading));
}

bool Pkcs12FileStore::Open(UserInterface& ui, StoreReading& reading) {
    using VtrCommon::LoadString;
    // The file named before the run, or the one the person chooses.
    const std::optional<std::string> path =
        !settings_.where.location.empty() ? std::optional<std::string>(settings_.where.location)
                                          : ui.ChooseFileToOpen(RunFile::PfxFile);
    if (!path) return false;
    ReportEvent(EVENTLOG_INFORMATION_TYPE,
                VtrCommon::FormatText("PKCS#12 path: %s", path->c_str()));
    reading.name = std::filesystem::path(*path).filename().string();
    reading.location = *path;

    // One renewal of the file at a time: it is read below under the lock.
    if (!LockStoreForRenewal("pfx\n" + StoreLockPath(*path), *path, ui, reading)) return false;

    // No password, then the empty password, then what the person types, until one opens
    // the container or the question is cancelled. A typed password is tried in its
    // byte-widened form and then in standard UTF-16; a file without an integrity MAC is
    // opened when its encrypted parts decrypt with the password.
    const auto findPassword = [&](PKCS12* container) -> std::optional<FoundPkcs12Password> {
        if (std::optional<FoundPkcs12Password> found =
                ProbePkcs12Password(container, std::nullopt)) {
            return found;
        }
        for (bool refused = false;; refused = true) {
            Pkcs12Password password =
                refused ? ui.AskPfxPasswordAgain(*path) : ui.AskPfxPassword(*path);
            if (!password) return std::nullopt;
            if (const std::optional<Pkcs12PasswordForm> form =
                    FindPkcs12PasswordForm(container, password)) {
                return FoundPkcs12Password{std::move(password), *form};
            }
            // The question after it says so, in its own words.
            ReportEvent(EVENTLOG_WARNING_TYPE,
                        "The password given for the PKCS#12 file " + *path + " was refused");
        }
    };
    switch (ReadPfx(*path, settings_.issuerNames, findPassword, reading)) {
        case PfxFailure::None:
            break;
        case PfxFailure::CannotOpen:
            ui.ShowFileMessage(LoadString(kStringCannotOpen), MessageIcon::Error, RunFile::PfxFile);
            return false;
        case PfxFailure::NoPassword:
            return false;
        case PfxFailure::NotPkcs12:
            ui.ShowFileMessage(LoadString(kStringCannotParse), MessageIcon::Error,
                               RunFile::PfxFile);
            return false;
    }
    if (reading.candidates.empty()) {
        ui.ShowNoCertificates();
        return false;
    }
    return true;
}

ApplyStatus Pkcs12FileStore::Apply(const ProposalModel& model, UserInterface& ui,
                                   RenewalOutcome& outcome) {
    outcome = RenewalOutcome{};
    const RenewalSource& source = model.Source();
    const NewCertificateMap& renewed = model.Renewed();
    // A PKCS#12 file holds one certificate with its key: one new file at most, for the
    // first ticked replacement.
    const std::optional<size_t> chosenRow = OneTickedReplacement(model, outcome);
    if (!chosenRow) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNothingToDo), MessageIcon::Information);
        return ApplyStatus::NothingToDo;
    }
    const std::string& oldFingerprint = model.OwnFingerprint(*chosenRow);
    const std::string& newFingerprint = model.RowChoice(*chosenRow);
    const auto found = renewed.find(newFingerprint);
    X509* newCertificate = found == renewed.end() ? nullptr : found->second;
    Pkcs12Password password;
    if (source.pfxPassword != nullptr) password = source.pfxPassword->Copy();
    ChangeResult result;
    // The CA certificates that verified the renewal go into the new file's chain with it.
    const bool written =
        RewritePkcs12File(source.pfxPath, password, newCertificate, outcome.newFile, oldFingerprint,
                          &result, model.PathCertificates(*chosenRow));
    if (written) outcome.renewedFingerprints[oldFingerprint] = newFingerprint;
    AppliedChange change;
    change.row = *chosenRow;
    change.oldFingerprint = oldFingerprint;
    change.succeeded = written;
    change.alreadyThere = result.alreadyThere;
    change.place = ChangePlace::NewFile;
    // A failure names the file that was to be written; only when its name is not known
    // (no renewed certificate, a name too long) the old file stands for it.
    if (written) {
        change.where = outcome.newFile;
    } else if (const std::optional<std::string> newPath =
                   newCertificate == nullptr
                       ? std::nullopt
                       : RenewedPkcs12Path(source.pfxPath, X509_get0_notAfter(newCertificate))) {
        change.where = *newPath;
    } else {
        change.place = ChangePlace::PfxFile;
        change.where = source.pfxPath;
    }
    change.what = result.what;
    change.reason = result.why;
    outcome.changes.push_back(std::move(change));
    return ApplyStatus::Applied;
}
