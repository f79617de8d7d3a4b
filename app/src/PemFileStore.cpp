/*
 * Renews a certificate kept in a PEM or DER file by writing a new file beside it; the file that
 * was read stays as it is. Open settles the path, takes the lock and reads the file through
 * ReadPem, then keeps path, encoding and chain for Apply, so a successful Open must come first.
 * The kept chain borrows its certificates from the reading, which must therefore live until Apply
 * is done. Look uses the same reading code but asks nothing, takes no lock and keeps nothing.
 * Private keys are neither used nor copied.
 */
#include "PemFileStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "StoreRenewalLock.h"
#include "certs/DerEncoding.h"
#include "certs/Fingerprint.h"
#include "certs/SamePublicKey.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "platform/InputFile.h"
#include "platform/OutputFile.h"
#include "stores/Pkcs12Rewrite.h"

namespace {

constexpr unsigned kStringNothingToDo = 102;
constexpr unsigned kStringCannotOpen = 1100;
constexpr unsigned kStringNotCertificate = 1101;

// A certificate file is small; anything larger is not one.
constexpr size_t kMaxFileBytes = 1024 * 1024;

// Tells Look and Open which reason to give; None means the file was read, even if its certificate
// is no candidate.
enum class PemFailure { None, CannotOpen, NotCertificate };

// The certificates of a file: the first is the certificate, the others its chain.
struct CertificateFile {
    // The renewed file is written in the same encoding as the old one.
    bool pem = true;
    std::vector<X509Ptr> certificates;
};

// Reads the certificates of `bytes`: PEM ones in their order (other PEM blocks, such as a
// key someone keeps in the same file, are passed over), or exactly one DER certificate.
std::optional<CertificateFile> ParseCertificateFile(const std::string& bytes) {
    CertificateFile file;
    if (bytes.find("-----BEGIN ") != std::string::npos) {
        // The BIO reads the string in place, so `bytes` must outlive it. The size limit given to
        // ReadInputFile keeps the length within an int.
        const BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (!bio) return std::nullopt;
        for (;;) {
            char* name = nullptr;
            char* header = nullptr;
            unsigned char* data = nullptr;
            long length = 0;
            // The end of the data and a block that cannot be decoded both end the loop;
            // certificates read before that point are kept.
            if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
            const std::string blockName = name;
            OPENSSL_free(name);
            OPENSSL_free(header);
            if (blockName == PEM_STRING_X509 || blockName == PEM_STRING_X509_OLD) {
                const unsigned char* cursor = data;
                X509Ptr certificate(d2i_X509(nullptr, &cursor, length));
                // d2i_X509 moves the cursor past what it parsed. If a block has 900 bytes and the
                // certificate ends after 890, the cursor falls short and the whole file is
                // refused. The comparison must come before `data` is freed.
                const bool whole = certificate && cursor == data + length;
                OPENSSL_free(data);
                if (!whole) return std::nullopt;
                file.certificates.push_back(std::move(certificate));
            } else {
                // The block may be a private key, so its bytes are wiped before the memory is
                // given back.
                OPENSSL_cleanse(data, static_cast<size_t>(length));
                OPENSSL_free(data);
            }
        }
        // The loop ends through a failed read, which leaves an entry in OpenSSL's error queue;
        // cleared here, it cannot be taken for the error of a later call.
        ERR_clear_error();
    } else {
        file.pem = false;
        const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
        X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
        ERR_clear_error();
        // Bytes after the certificate make the file invalid, so a DER file yields one certificate
        // and no chain.
        if (!certificate ||
            cursor != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {
            return std::nullopt;
        }
        file.certificates.push_back(std::move(certificate));
    }
    // A PEM file with only a key ends here. Callers rely on a returned file having at least one
    // certificate when they call front().
    if (file.certificates.empty()) return std::nullopt;
    return file;
}

std::optional<CertificateFile> ReadCertificateFile(const std::string& path, std::string& error) {
    const std::optional<std::string> bytes =
        ReadInputFile(path, InputKind::RegularFile, kMaxFileBytes, error);
    if (!bytes) return std::nullopt;
    std::optional<CertificateFile> file = ParseCertificateFile(*bytes);
    // An empty error is the sign for ReadPem that the file was read but its content was not
    // usable.
    if (!file) error.clear();
    return file;
}

// Reads the file at `path` into `reading`; `chain` receives the chain in the file's order
// (borrowed from the reading) and `pem` the encoding.
PemFailure ReadPem(const std::string& path, const IssuerNameSet& issuerNames, StoreReading& reading,
                   std::vector<X509*>& chain, bool& pem) {
    std::string error;
    std::optional<CertificateFile> file = ReadCertificateFile(path, error);
    if (!file) {
        if (!error.empty()) {
            ReportEvent(EVENTLOG_ERROR_TYPE, "Cannot open " + error);
            return PemFailure::CannotOpen;
        }
        ReportEvent(EVENTLOG_ERROR_TYPE, "No PEM or DER certificate in " + path);
        return PemFailure::NotCertificate;
    }
    pem = file->pem;
    X509Ptr own = std::move(file->certificates.front());
    for (size_t i = 1; i < file->certificates.size(); ++i) {
        X509* const borrowed = file->certificates[i].get();
        // The pointer joins the chain only if the set kept this very object; otherwise nothing
        // would guarantee that it stays valid. The order of the file is preserved.
        if (reading.issuerCertificates.Insert(std::move(file->certificates[i])) == borrowed) {
            chain.push_back(borrowed);
        }
    }
    X509_check_purpose(own.get(), -1, 0);
    // A certificate from another issuer is dropped, and the result is still None: Open notices the
    // empty candidates and says so.
    if (IsFromAcceptedIssuer(own.get(), issuerNames)) reading.candidates.Insert(std::move(own));
    reading.keyIdentifiers = GetKeyIdentifiers(reading.candidates.view());
    RenewalSource source;
    source.kind = StoreKindId::PemFile;
    // Points into `reading`, so the reading must stay at its address while the source is in use.
    // Look can still pass its reading on, because moving the unique_ptr does not move the object.
    source.storeCertificates = &reading.candidates.view();
    source.storeLocation = path;
    reading.source = std::move(source);
    return PemFailure::None;
}

void AppendEncoded(std::string& bytes, X509* certificate, bool pem) {
    if (pem) {
        const BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return;
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        // The data belongs to the BIO and must be copied before the BIO is freed.
        bytes.append(data, static_cast<size_t>(length));
        return;
    }
    const std::vector<unsigned char> der =
        EncodeDer(i2d_X509, static_cast<const X509*>(certificate));
    bytes.append(reinterpret_cast<const char*>(der.data()), der.size());
}

bool IsSelfSigned(X509* certificate) {
    // OpenSSL derives this flag from the names and extensions; no signature is checked here.
    return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0;
}

// The new file's content: the renewed certificate, then (PEM only) the CA certificates of
// the path that verified it which are neither roots nor in the old chain, then the old
// chain as it was.
std::string RenewedFileBytes(X509* renewed, bool pem, const std::vector<X509*>& chain,
                             const std::vector<X509*>& pathAuthorities) {
    std::string bytes;
    AppendEncoded(bytes, renewed, pem);
    // A DER file has room for one certificate only; a chain behind it would make
    // ParseCertificateFile refuse the file.
    if (!pem) return bytes;
    for (X509* authority : pathAuthorities) {
        // Purpose -1 tests nothing; the call makes OpenSSL work out the extension flags that
        // IsSelfSigned reads.
        X509_check_purpose(authority, -1, 0);
        if (IsSelfSigned(authority)) continue;
        bool inChain = false;
        // X509_cmp returns 0 for equal certificates, even if they are separate objects. With an
        // old chain of A and root R and a path of B, A and R, only B is added: the file becomes
        // renewed, B, A, R.
        for (X509* held : chain) inChain = inChain || X509_cmp(held, authority) == 0;
        if (!inChain) AppendEncoded(bytes, authority, true);
    }
    for (X509* held : chain) AppendEncoded(bytes, held, true);
    return bytes;
}

// Whether the file at `path` is the user's own regular file (no link another user may
// have planted) and already begins with `renewed`: a renewal done before.
bool HoldsRenewal(const std::string& path, X509* renewed) {
    struct stat status {};
    // lstat looks at the link itself, so a symbolic link fails the regular file test whatever it
    // points to. The file is read only after type and owner fit.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return false;
    }
    std::string error;
    const std::optional<CertificateFile> file = ReadCertificateFile(path, error);
    // Only the first certificate is compared; a different chain behind it does not matter.
    return file && X509_cmp(file->certificates.front().get(), renewed) == 0;
}

// Writes the renewed file for `old` beside `path`: never over a file that has the name.
ChangeResult WriteRenewedFile(const std::string& path, X509* old, X509* renewed, bool pem,
                              const std::vector<X509*>& chain,
                              const std::vector<X509*>& pathAuthorities, std::string& newPath) {
    ChangeResult result;
    // Set in advance so that each early failure return names the step; both successful returns
    // clear it.
    result.what = "write the renewed certificate file";
    if (renewed == nullptr) {
        result.why = {FailureKind::NoRenewedCertificate, {}, {}};
        return result;
    }
    // The new certificate has to go with the private key the user already has for the old one.
    if (!HaveSamePublicKey(renewed, old)) {
        result.why = {FailureKind::RenewalDoesNotFitKey, {}, {}};
        return result;
    }
    const std::optional<std::string> target = RenewedPkcs12Path(path, X509_get0_notAfter(renewed));
    if (!target) {
        result.why = {FailureKind::NewNameTooLong, {}, {}};
        return result;
    }
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as a taken name. A
    // status that cannot be determined is not not_found either and takes the same branch.
    if (std::filesystem::symlink_status(*target, error).type() !=
        std::filesystem::file_type::not_found) {
        if (HoldsRenewal(*target, renewed)) {
            newPath = *target;
            result.done = true;
            result.alreadyThere = true;
            result.what.clear();
            return result;
        }
        result.why = {FailureKind::NewFileTaken, *target, {}};
        return result;
    }
    OutputFileOptions options;
    options.mode = OutputFileMode::OwnerOnly;
    // The name was free a moment ago, but another program may take it before the write; then the
    // write is refused and reported as NewFileAppeared.
    options.onlyIfFree = true;
    OutputFileError writeError;
    if (!WriteOutputFile(*target, RenewedFileBytes(renewed, pem, chain, pathAuthorities), options,
                         writeError)) {
        result.why =
            writeError.call == "refused"
                ? FailureReason{FailureKind::NewFileAppeared, *target, {}}
                : FailureReason{FailureKind::NewFileNotWritten, *target, writeError.reason};
        return result;
    }
    newPath = *target;
    result.done = true;
    result.what.clear();
    return result;
}

}  // namespace

std::string PemFileStore::RunText() {
    return "PEM certificate file";
}

std::string PemFileStore::DocumentLocation(const RenewalSource* seen,
                                           const std::string& namedFile) {
    return seen != nullptr && !seen->storeLocation.empty() ? seen->storeLocation : namedFile;
}

std::vector<std::string> PemFileStore::FilesWritten(const RenewalSource& source, X509* renewed) {
    if (renewed == nullptr) return {};
    // Uses the same path and expiry date as WriteRenewedFile, so the name foretold here is the one
    // written later.
    std::optional<std::string> path =
        RenewedPkcs12Path(source.storeLocation, X509_get0_notAfter(renewed));
    if (!path) return {};
    return {std::move(*path)};
}

void PemFileStore::Look(std::vector<std::unique_ptr<StoreReading>>& readings,
                        std::vector<StoreNotRead>& notRead) {
    const CheckStore& where = settings_.where;
    auto reading = std::make_unique<StoreReading>();
    reading->name = where.name;
    reading->location = where.location;
    // ReadPem fills both, but a look writes no file and lets them go.
    std::vector<X509*> chain;
    bool pem = true;
    switch (ReadPem(where.location, settings_.issuerNames, *reading, chain, pem)) {
        case PemFailure::None:
            readings.push_back(std::move(reading));
            return;
        case PemFailure::CannotOpen:
            notRead.push_back({where, {FailureKind::LookFileNotOpened, {}, {}}});
            return;
        case PemFailure::NotCertificate:
            notRead.push_back({where, {FailureKind::LookNotCertificateFile, {}, {}}});
            return;
    }
}

bool PemFileStore::Open(UserInterface& ui, StoreReading& reading) {
    using VtrCommon::LoadString;
    // A location from the settings wins; otherwise the person is asked, and a cancelled question
    // ends the run without a message.
    const std::optional<std::string> path =
        !settings_.where.location.empty() ? std::optional<std::string>(settings_.where.location)
                                          : ui.ChooseFileToOpen(RunFile::PemFile);
    if (!path) return false;
    ReportEvent(EVENTLOG_INFORMATION_TYPE, "PEM certificate file: " + *path);
    reading.name = std::filesystem::path(*path).filename().string();
    reading.location = *path;
    // The lock comes before the read, so the content cannot be read while another renewal holding
    // this lock is at work. The prefix keeps the lock name apart from those of other kinds of
    // store.
    if (!LockStoreForRenewal("pem\n" + StoreLockPath(*path), *path, ui, reading)) return false;
    // chain_ receives pointers to certificates owned by `reading`, not copies.
    switch (ReadPem(*path, settings_.issuerNames, reading, chain_, pem_)) {
        case PemFailure::None:
            break;
        case PemFailure::CannotOpen:
            ui.ShowFileMessage(LoadString(kStringCannotOpen), MessageIcon::Error, RunFile::PemFile);
            return false;
        case PemFailure::NotCertificate:
            ui.ShowFileMessage(LoadString(kStringNotCertificate), MessageIcon::Error,
                               RunFile::PemFile);
            return false;
    }
    path_ = *path;
    if (reading.candidates.empty()) {
        ui.ShowNoCertificates();
        return false;
    }
    return true;
}

ApplyStatus PemFileStore::Apply(const ProposalModel& model, UserInterface& ui,
                                RenewalOutcome& outcome) {
    outcome = RenewalOutcome{};
    // The file holds one certificate: one new file at most, for the first ticked
    // replacement.
    const std::optional<size_t> chosenRow = OneTickedReplacement(model, outcome);
    if (!chosenRow) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNothingToDo), MessageIcon::Information);
        return ApplyStatus::NothingToDo;
    }
    const std::string& oldFingerprint = model.OwnFingerprint(*chosenRow);
    const std::string& newFingerprint = model.RowChoice(*chosenRow);
    const auto found = model.Renewed().find(newFingerprint);
    // A choice missing from the renewed certificates becomes null, which WriteRenewedFile turns
    // into a failure with its reason.
    X509* renewed = found == model.Renewed().end() ? nullptr : found->second;
    // outcome.newFile is filled only on success, also when the file was already there from an
    // earlier renewal.
    const ChangeResult result =
        WriteRenewedFile(path_, model.RowKey(*chosenRow).certificate, renewed, pem_, chain_,
                         model.PathCertificates(*chosenRow), outcome.newFile);
    if (result.done) {
        outcome.renewedFingerprints[oldFingerprint] = newFingerprint;
        ReportEvent(EVENTLOG_INFORMATION_TYPE,
                    "Renewed certificate file written: " + outcome.newFile);
    } else {
        ReportEvent(EVENTLOG_ERROR_TYPE,
                    "Failed to write the renewed certificate file of " + path_ + ": " +
                        FailureReasonText(result.why, VtrCommon::Language::English));
    }
    AppliedChange change;
    change.row = *chosenRow;
    change.oldFingerprint = oldFingerprint;
    change.succeeded = result.done;
    change.alreadyThere = result.alreadyThere;
    change.place = ChangePlace::NewFile;
    // After a failure the row names the file that was to be written, or the old file if there is
    // no renewed certificate or no name could be formed.
    change.where = result.done ? outcome.newFile
                   : renewed != nullptr
                       ? RenewedPkcs12Path(path_, X509_get0_notAfter(renewed)).value_or(path_)
                       : path_;
    change.what = result.what;
    change.reason = result.why;
    outcome.changes.push_back(std::move(change));
    // Applied means the attempt was made: a failed write also ends here, with `succeeded` false
    // and the reason in the change.
    return ApplyStatus::Applied;
}
