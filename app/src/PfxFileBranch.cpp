/*
 * Takes a renewal's certificate from a PKCS#12 file the person chooses. The file is read, a
 * password that opens it is found, and its content is parsed; the certificate becomes the single
 * candidate if it has a key and an accepted issuer, and the file's other certificates become
 * issuer certificates. The password is kept in the run because the renewal source is built with
 * it. A false result stops the run, with a message unless the person cancelled.
 */
#include "app/PfxFileBranch.h"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "certs/CommonName.h"
#include "certs/Fingerprint.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "stores/Pkcs12File.h"
#include "stores/Pkcs12Iterations.h"
#include "stores/Pkcs12Password.h"

namespace {

constexpr unsigned kStringCannotOpen = 236;
constexpr unsigned kStringCannotParse = 237;
constexpr unsigned kStringIncorrectPassword = 238;
constexpr unsigned kStringNoCertificates = 302;
constexpr unsigned kStringPfxFilter = 320;

// A typed password that did not open the file is wiped before it is dropped.
void Wipe(std::string& text) {
    // OPENSSL_cleanse is used because an ordinary overwrite of memory about to be freed may be
    // optimised away.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// No password, then the empty password, then what the person types, until one opens the
// container or the prompt is cancelled. A typed password is tried in its byte-widened form
// and then in standard UTF-16; a file without an integrity MAC is opened when its
// encrypted parts decrypt with the password.
std::optional<FoundPkcs12Password> FindPassword(PKCS12* container, const std::string& path,
                                                UserInterface& ui) {
    if (std::optional<FoundPkcs12Password> found = ProbePkcs12Password(container, std::nullopt)) {
        return found;
    }
    // The prompt shows only the file name: "/home/u/my.pfx" becomes "my.pfx".
    const std::string bareName = std::filesystem::path(path).filename().string();
    for (;;) {
        std::optional<std::string> typed = ui.AskPfxPassword(bareName);
        if (!typed) return std::nullopt;
        Pkcs12Password password = std::move(*typed);
        // The password is moved out only on success, so after a refusal it is still here to be
        // wiped.
        if (const std::optional<Pkcs12PasswordForm> form =
                FindPkcs12PasswordForm(container, password)) {
            return FoundPkcs12Password{std::move(password), *form};
        }
        Wipe(*password);
        ui.ShowMessage(VtrCommon::LoadString(kStringIncorrectPassword), MessageIcon::Error);
    }
}

void ReportTooManyIterations(std::uint64_t count) {
    // The casts match %llu, since std::uint64_t may be a different type of the same width.
    ReportEvent(EVENTLOG_ERROR_TYPE,
                VtrCommon::FormatText("PKCS#12 iteration count %llu is above the limit of %llu!",
                                      static_cast<unsigned long long>(count),
                                      static_cast<unsigned long long>(kMaxPkcs12Iterations)));
}

}  // namespace

bool CollectFromPfxFile(RenewalRun& run, UserInterface& ui) {
    using VtrCommon::LoadString;
    const std::optional<std::string> path = ui.ChooseFileToOpen(LoadString(kStringPfxFilter));
    if (!path) return false;
    ReportEvent(EVENTLOG_INFORMATION_TYPE,
                VtrCommon::FormatText("PKCS#12 path: %s", path->c_str()));

    Pkcs12ReadResult file = ReadPkcs12File(*path);
    if (file.status == Pkcs12ReadStatus::CannotOpen) {
        ReportEvent(EVENTLOG_ERROR_TYPE, "Cannot open " + file.openError);
        ui.ShowMessage(LoadString(kStringCannotOpen), MessageIcon::Error);
        return false;
    }
    // The person sees the general parse message; the count and the limit go to the event log only.
    if (file.status == Pkcs12ReadStatus::TooManyIterations) {
        ReportTooManyIterations(file.iterationCount);
        ui.ShowMessage(LoadString(kStringCannotParse), MessageIcon::Error);
        return false;
    }
    if (file.status != Pkcs12ReadStatus::Ok || !file.container) {
        ui.ShowMessage(LoadString(kStringCannotParse), MessageIcon::Error);
        return false;
    }

    std::optional<FoundPkcs12Password> found = FindPassword(file.container.get(), *path, ui);
    if (!found) return false;
    Pkcs12Content content;
    std::optional<std::uint64_t> refusedIterations;
    const bool parsed =
        ParsePkcs12(file.container.get(), Pkcs12PasswordBytes(found->form, found->password),
                    content, &refusedIterations);
    // This runs before the parse result is checked, so the local copy is wiped on failure too. Set
    // receives its own copy, and found->password must not be read after the wipe. A file that
    // opened without a password leaves run.pfxPassword untouched.
    if (found->password) {
        run.pfxPassword.Set(*found->password);
        Wipe(*found->password);
    }
    if (!parsed) {
        if (refusedIterations) ReportTooManyIterations(*refusedIterations);
        ui.ShowMessage(LoadString(kStringCannotParse), MessageIcon::Error);
        return false;
    }
    // A certificate without its key cannot be a candidate, so the key's presence is tested before
    // the key is dropped.
    if (!content.key || !content.certificate) {
        ui.ShowPlainMessage(LoadString(kStringNoCertificates));
        return false;
    }
    content.key.reset();  // the key stays in the file; it is not needed here

    X509_check_purpose(content.certificate.get(), -1, 0);
    // The issuer is checked before anything is inserted, so a refused file leaves the candidates
    // and issuer certificates as they were.
    if (run.issuerNames.count(GetIssuerCommonName(content.certificate.get())) == 0) {
        ui.ShowPlainMessage(LoadString(kStringNoCertificates));
        return false;
    }
    run.candidates.Insert(std::move(content.certificate));
    if (content.caCertificates) {
        // Shifting takes each certificate off the stack and hands its ownership to the X509Ptr, so
        // the stack will not free it a second time. The count falls with each pass, which ends the
        // loop.
        while (sk_X509_num(content.caCertificates.get()) > 0) {
            run.issuerCertificates.Insert(X509Ptr(sk_X509_shift(content.caCertificates.get())));
        }
    }
    // Identifiers and source are derived from the candidates, so both come after the insert.
    run.keyIdentifiers = GetKeyIdentifiers(run.candidates.view());
    run.source = RenewalSource::ForPfxFile(*path, run.pfxPassword.get(), run.candidates.view());
    return true;
}
