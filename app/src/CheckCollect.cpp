/*
 * Reads the certificates of the requested databases, PKCS#12 files and cards, so that a later step
 * can check them for renewal. CollectCheckStores sends each store to the collector for its kind,
 * which adds a filled entry to the collection or a not-checked row with the reason. For databases
 * and files, the accepted issuer names split the certificates into candidates and issuers at hand;
 * a card entry keeps its token content instead. An entry must be filled before its renewal source
 * is made, because the source is built over the entry's own members.
 */
#include "CheckCollect.h"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>

#include "app/CardBranch.h"
#include "app/CardModules.h"
#include "app/KeyIdentifier.h"
#include "certs/CommonName.h"
#include "certs/Fingerprint.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StringTable.h"
#include "pkcs11/PKCS11V220.h"
#include "platform/DynamicLibrary.h"
#include "platform/EventLog.h"
#include "platform/SystemError.h"
#include "stores/NssCertificateReader.h"
#include "stores/NssDatabaseFinder.h"
#include "stores/Pkcs12File.h"
#include "stores/Pkcs12Password.h"

namespace {

constexpr unsigned kStringPasswordNeeded = 511;
constexpr unsigned kStringIncorrectPassword = 512;
constexpr unsigned kStringCannotOpenFile = 513;
constexpr unsigned kStringNotPkcs12 = 514;
constexpr unsigned kStringCannotLoadModule = 515;
constexpr unsigned kStringCannotOpenDatabase = 516;
constexpr unsigned kStringModuleLeftOut = 2701;

// Gives a store that could not be read a row of its own, so that it still shows up in the result.
// The row carries no certificate, only the state and the reason.
void NotChecked(const CheckStore& store, const std::string& reason,
                std::vector<CheckedCertificate>& rows) {
    CheckedCertificate row;
    row.store = store;
    row.storeName = store.name;
    row.state = CertificateState::NotChecked;
    row.reason = reason;
    rows.push_back(std::move(row));
}

// Keeps the certificate as a candidate when one of the accepted issuers issued it, otherwise
// as an issuer at hand.
void AddCandidate(X509Ptr certificate, const IssuerNameSet& issuers, CollectedStore& collected) {
    // With purpose -1 OpenSSL checks no purpose; the call only makes it parse the extensions and
    // cache them in the certificate, so the result is not used.
    X509_check_purpose(certificate.get(), -1, 0);
    // The issuer name has to be read before the certificate is moved into either set.
    if (issuers.count(GetIssuerCommonName(certificate.get())) == 0) {
        collected.issuerCertificates.Insert(std::move(certificate));
        return;
    }
    collected.candidates.Insert(std::move(certificate));
}

void CollectPersonalStore(const CheckStore& store, const IssuerNameSet& issuers,
                          CollectedStores& collected, std::vector<CheckedCertificate>& rows) {
    std::vector<X509Ptr> certificates;
    std::vector<X509Ptr> others;
    long error = 0;
    if (!ReadNssCertificatesWithKey(store.location, certificates, error, &others)) {
        ReportEvent(
            EVENTLOG_WARNING_TYPE,
            VtrCommon::FormatText("Certificate check: cannot read the NSS database %s: %s",
                                  store.location.c_str(), GetSystemErrorText(error).c_str()));
        NotChecked(store, VtrCommon::LoadString(kStringCannotOpenDatabase), rows);
        return;
    }
    auto entry = std::make_unique<CollectedStore>();
    entry->store = store;
    entry->name = store.name;
    for (X509Ptr& certificate : certificates) AddCandidate(std::move(certificate), issuers, *entry);
    // These skip the issuer name test, so even one from an accepted issuer does not become a
    // candidate.
    for (X509Ptr& other : others) entry->issuerCertificates.Insert(std::move(other));
    // The identifiers and the source are taken from the candidates, so both come after the last
    // insert. The entry lives on the heap, and the push below moves only its pointer, which keeps
    // the addresses the source refers to valid.
    entry->keyIdentifiers = GetKeyIdentifiers(entry->candidates.view());
    entry->source = RenewalSource::ForPersonalStore(entry->candidates.view());
    collected.stores.push_back(std::move(entry));
}

// The certificate of a PKCS#12 file opened with `password`; null when it cannot be read.
X509Ptr CertificateOfPfx(const std::string& path, const std::optional<std::string>& password) {
    const Pkcs12ReadResult file = ReadPkcs12File(path);
    if (file.status != Pkcs12ReadStatus::Ok || !file.container) return nullptr;
    std::optional<FoundPkcs12Password> found = ProbePkcs12Password(file.container.get(), password);
    if (!found) return nullptr;
    Pkcs12Content content;
    const bool parsed = ParsePkcs12(file.container.get(),
                                    Pkcs12PasswordBytes(found->form, found->password), content);
    // OPENSSL_cleanse is used because a plain overwrite of memory that is about to be freed may be
    // optimised away. The wipe comes before the result is looked at, so a failed parse is covered
    // too.
    if (found->password && !found->password->empty()) {
        OPENSSL_cleanse(found->password->data(), found->password->size());
    }
    return parsed ? std::move(content.certificate) : nullptr;
}

// A renewal writes "<name>_<YYYYMMDD>.<ext>" beside the old file, with the same key and
// password: the first such file (by name, at most a few looked at) whose certificate has
// the old one's key and expires later.
std::string RenewedFileBeside(const std::string& pfxPath, X509* old,
                              const std::optional<std::string>& password) {
    namespace fs = std::filesystem;
    // Limits how many files are opened and tried with the password when a folder holds many
    // matching names.
    constexpr size_t kMaxLookedAt = 16;
    const fs::path path(pfxPath);
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    std::error_code error;
    std::vector<fs::path> candidates;
    // A bare file name has no parent path, and an empty path cannot be listed, so the current
    // folder stands in.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The error code forms are used so that an unreadable folder ends the loop instead of
    // throwing. Names found up to then are still looked at.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The 9 is the underscore plus eight digits: for "anna.pfx" the name must have 4 + 9 + 4 =
        // 17 characters, as "anna_20250131.pfx" has. The length is tested first, which keeps the
        // substr calls within the name. The comparison is case-sensitive.
        if (name.size() != stem.size() + 9 + extension.size() || name.rfind(stem + "_", 0) != 0 ||
            name.substr(name.size() - extension.size()) != extension) {
            continue;
        }
        // Only digits are required here, not a real calendar date.
        const std::string date = name.substr(stem.size() + 1, 8);
        if (std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            candidates.push_back(it->path());
        }
    }
    // Folder order is unspecified, so the sort must come before the cut. The names differ only in
    // their eight digits, so they end up with the earliest date first, and of 20 matches the first
    // 16 are kept.
    std::sort(candidates.begin(), candidates.end());
    if (candidates.size() > kMaxLookedAt) candidates.resize(kMaxLookedAt);
    for (const fs::path& candidate : candidates) {
        const X509Ptr certificate = CertificateOfPfx(candidate.string(), password);
        if (!certificate) continue;
        // Both calls can also report an error. EVP_PKEY_eq returns 1 only for equal keys, and
        // ASN1_TIME_compare gives a negative value when it fails, so these tests count an error as
        // no match.
        if (EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), X509_get0_pubkey(old)) == 1 &&
            ASN1_TIME_compare(X509_get0_notAfter(certificate.get()), X509_get0_notAfter(old)) > 0) {
            return candidate.filename().string();
        }
    }
    return {};
}

void CollectPfxFile(const CheckStore& store, const std::optional<std::string>& password,
                    const IssuerNameSet& issuers, CollectedStores& collected,
                    std::vector<CheckedCertificate>& rows) {
    const Pkcs12ReadResult file = ReadPkcs12File(store.location);
    if (file.status == Pkcs12ReadStatus::CannotOpen) {
        NotChecked(store, VtrCommon::LoadString(kStringCannotOpenFile), rows);
        return;
    }
    if (file.status != Pkcs12ReadStatus::Ok || !file.container) {
        NotChecked(store, VtrCommon::LoadString(kStringNotPkcs12), rows);
        return;
    }
    std::optional<FoundPkcs12Password> found = ProbePkcs12Password(file.container.get(), password);
    if (!found) {
        // No password fits the file, and the reason depends on the request: a given password was
        // wrong, a missing one is needed.
        if (password) {
            NotChecked(store, VtrCommon::LoadString(kStringIncorrectPassword), rows);
        } else {
            NotChecked(store, VtrCommon::LoadString(kStringPasswordNeeded), rows);
        }
        return;
    }
    Pkcs12Content content;
    const bool parsed = ParsePkcs12(file.container.get(),
                                    Pkcs12PasswordBytes(found->form, found->password), content);
    // Done before the early return below, so that the password found does not stay in memory when
    // parsing fails.
    if (found->password && !found->password->empty()) {
        OPENSSL_cleanse(found->password->data(), found->password->size());
    }
    if (!parsed) {
        NotChecked(store, VtrCommon::LoadString(kStringNotPkcs12), rows);
        return;
    }
    // Dropped before the folder search, so the private key is not held while other files are
    // opened.
    content.key.reset();  // only the certificate is looked at
    auto entry = std::make_unique<CollectedStore>();
    entry->store = store;
    entry->name = store.name;
    // Must run before AddCandidate, which moves the certificate away and leaves the pointer null.
    // The search gets the caller's password, since the copy in `found` has just been wiped.
    if (content.certificate) {
        entry->renewedBeside =
            RenewedFileBeside(store.location, content.certificate.get(), password);
    }
    if (content.certificate) AddCandidate(std::move(content.certificate), issuers, *entry);
    if (content.caCertificates) {
        // sk_X509_shift takes the certificate off the stack and hands over its ownership, so each
        // one has a single owner and the stack is empty at the end.
        while (sk_X509_num(content.caCertificates.get()) > 0) {
            X509Ptr ca(sk_X509_shift(content.caCertificates.get()));
            X509_check_purpose(ca.get(), -1, 0);
            entry->issuerCertificates.Insert(std::move(ca));
        }
    }
    entry->keyIdentifiers = GetKeyIdentifiers(entry->candidates.view());
    entry->source = RenewalSource::ForPfxFile(store.location, nullptr, entry->candidates.view());
    collected.stores.push_back(std::move(entry));
}

// A module that answered in its probe, loaded here; null (with a warning) when it does not
// load or initialise after all.
std::shared_ptr<PKCS11Base> LoadCardModule(const std::string& path) {
    std::shared_ptr<PKCS11Base> module = CreatePKCS11(DynamicLibrary::Load(path));
    // The tests go from left to right, so a null module is never asked for its state. A module
    // that fails one of them is released on return.
    if (module && module->IsLoaded() && module->IsInitialized()) return module;
    ReportEvent(EVENTLOG_WARNING_TYPE,
                VtrCommon::FormatText("Certificate check: cannot load the PKCS#11 module %s",
                                      path.c_str()));
    return nullptr;
}

// Every initialised, writable token of the module (the tokens a renewal can change; this
// leaves out the read-only trust stores p11-kit also offers), each read in a read-only
// session without login: its certificates and public keys are public objects.
void CollectModuleTokens(const CheckStore& store, const std::shared_ptr<PKCS11Base>& module,
                         CollectedStores& collected) {
    for (const CK_SLOT_ID slot : module->GetSlotList(true)) {
        // The calls below take no slot, so they depend on this selection and must follow it within
        // the same pass.
        module->SelectSlot(slot);
        const std::unique_ptr<TokenInfo> token = module->GetTokenInfo();
        if (!token || (token->flags & CKF_TOKEN_INITIALIZED) == 0 || token->writeProtected) {
            continue;
        }
        if (!module->OpenSession(false)) continue;
        std::unique_ptr<TokenContent> content = module->ReadTokenContent();
        // The session is closed before the content is tested, so a failed read does not leave it
        // open for the next slot.
        module->CloseSession();
        if (!content) continue;
        auto entry = std::make_unique<CollectedStore>();
        entry->store = store;
        entry->name = token->label;
        entry->module = module;
        // The identifiers are read while `content` still owns the data. The source is made after
        // the move, from the entry's own module and content, which live as long as the entry does.
        // The candidate set stays empty for a card.
        entry->keyIdentifiers = CardKeyIdentifiers(*content);
        entry->tokenContent = std::move(content);
        entry->source = RenewalSource::ForCard(*entry->module, *entry->tokenContent);
        collected.stores.push_back(std::move(entry));
    }
}

// Each module is tried in a process of its own first: one that crashes, hangs or fails
// leaves its tokens "not checked" and the others are still read. Only modules that offer a
// renewable token are loaded here.
void CollectCard(const CheckStore& store, const std::string& fallback, CollectedStores& collected,
                 std::vector<CheckedCertificate>& rows) {
    const CardModules modules = FindCardModules(store.location, fallback);
    // Each module left out gets its own row under its file name: "/usr/lib/libcard.so" is shown as
    // "libcard.so", with the full path as its location.
    for (const ModuleProbeResult& left : modules.leftOut) {
        CheckStore named = store;
        named.name = std::filesystem::path(left.path).filename().string();
        named.location = left.path;
        NotChecked(named,
                   VtrCommon::FormatText(VtrCommon::LoadString(kStringModuleLeftOut).c_str(),
                                         left.path.c_str(), left.failure.c_str()),
                   rows);
    }
    // This general row is only for the case that no module was found to answer or to be left out.
    // Modules left out already have their rows from the loop above.
    if (modules.answered.empty() && modules.leftOut.empty()) {
        ReportEvent(EVENTLOG_WARNING_TYPE,
                    "Certificate check: cannot load the PKCS#11 module: " + modules.loadFailures);
        NotChecked(store, VtrCommon::LoadString(kStringCannotLoadModule), rows);
        return;
    }
    for (const ModuleProbeResult& answered : modules.answered) {
        // Also true for a module without tokens. Such a module is passed over without a row, since
        // nothing has failed.
        if (std::none_of(answered.tokens.begin(), answered.tokens.end(), IsRenewableToken))
            continue;
        // The copy records the path of the module really used, so that its rows and entries point
        // to it and not to the requested location.
        CheckStore used = store;
        used.location = answered.path;
        std::shared_ptr<PKCS11Base> module = LoadCardModule(answered.path);
        if (!module) {
            NotChecked(used, VtrCommon::LoadString(kStringCannotLoadModule), rows);
            continue;
        }
        CollectModuleTokens(used, module, collected);
    }
}

}  // namespace

// Stores are read in the order of the request, and a failure does not stop the ones after it. One
// card store can add several entries, one for each token, or none at all.
CollectedStores CollectCheckStores(const CheckRequest& request, const IssuerNameSet& issuers,
                                   std::vector<CheckedCertificate>& notChecked) {
    CollectedStores collected;
    for (const CheckStore& store : request.stores) {
        switch (store.kind) {
            case CheckStoreKind::PersonalStore:
                CollectPersonalStore(store, issuers, collected, notChecked);
                break;
            case CheckStoreKind::PfxFile:
                CollectPfxFile(store, request.pfxPassword, issuers, collected, notChecked);
                break;
            case CheckStoreKind::Card:
                CollectCard(store, request.cardFallbackModule, collected, notChecked);
                break;
        }
    }
    return collected;
}

// The first source that applies wins: the argument, then the setting, then the search. An argument
// that is set but empty still counts as given, while an empty setting does not.
std::vector<CheckStore> PersonalStoresToCheck(const std::optional<std::string>& nssDatabase) {
    // The path serves as both the name and the location, as a database given this way has no other
    // name.
    if (nssDatabase) return {{CheckStoreKind::PersonalStore, *nssDatabase, *nssDatabase}};
    if (const std::string configured = Settings::NssDatabase(); !configured.empty()) {
        return {{CheckStoreKind::PersonalStore, configured, configured}};
    }
    // Otherwise every database the user's programs keep: the shared one and the Firefox
    // and Thunderbird profiles.
    std::vector<CheckStore> stores;
    for (const NssDatabaseLocation& found : FindNssDatabases(UserHomeDirectory())) {
        stores.push_back({CheckStoreKind::PersonalStore, found.name, found.directory.string()});
    }
    return stores;
}
