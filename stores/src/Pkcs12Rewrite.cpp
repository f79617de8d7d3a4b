#include "stores/Pkcs12Rewrite.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "Pkcs12Protection.h"
#include "certs/DerEncoding.h"
#include "certs/Fingerprint.h"
#include "certs/PathAuthorities.h"
#include "certs/SamePublicKey.h"
#include "platform/EventLog.h"
#include "platform/OutputFile.h"
#include "stores/Pkcs12File.h"

namespace {

struct SafeBagStackDeleter {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const {
        sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free);
    }
};
using SafeBagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagStackDeleter>;
struct Pkcs7StackDeleter {
    void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
};
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackDeleter>;
struct Pkcs7Deleter {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct AlgorDeleter {
    void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
};
using AlgorPtr = std::unique_ptr<X509_ALGOR, AlgorDeleter>;
struct Pkcs8Deleter {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509SigDeleter {
    void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};

// Salt lengths outside what files use are brought back to PBKDF2's usual range.
int BoundedSaltLength(int length) {
    return length < 8 ? 8 : (length > 64 ? 64 : length);
}

AlgorPtr Pbes2Algorithm(const Pbes2Protection& protection) {
    const EVP_CIPHER* cipher = EVP_get_cipherbynid(protection.cipherNid);
    if (cipher == nullptr) return nullptr;
    return AlgorPtr(PKCS5_pbe2_set_iv(cipher, protection.iterations, nullptr,
                                      BoundedSaltLength(protection.saltLength), nullptr,
                                      protection.prfNid));
}

AlgorPtr LegacyAlgorithm(const LegacyPbeProtection& protection) {
    return AlgorPtr(PKCS5_pbe_set(protection.nid, protection.iterations, nullptr,
                                  BoundedSaltLength(protection.saltLength)));
}

// What the older schemes default to where the source tells nothing (a part or a MAC it
// did not have): what older systems read, at OpenSSL's usual count.
constexpr int kDefaultIterations = 2048;
constexpr LegacyPbeProtection kDefaultLegacyKey{NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                                kDefaultIterations, 8};
constexpr LegacyPbeProtection kDefaultLegacyCertificates{NID_pbe_WithSHA1And40BitRC2_CBC,
                                                         kDefaultIterations, 8};

// How the renewed file protects its two parts and its MAC.
struct Layout {
    std::function<AlgorPtr()> keyAlgorithm;
    std::function<AlgorPtr()> certificateAlgorithm;
    const EVP_MD* macDigest = nullptr;
    int macIterations = 0;
};

// The source's own protection, part by part. A file that uses PBES2 anywhere has both parts
// under PBES2 (a part under an older scheme or none takes the other part's parameters) and
// a SHA-256 MAC when it had none; a file with the older schemes keeps its schemes and
// iteration counts and its MAC, with 3DES, RC2-40 and a SHA-1 MAC where it had none of them.
Layout LayoutOf(const Pkcs12Protection& protection) {
    Layout layout;
    if (protection.UsesPbes2()) {
        const Pbes2Protection key = protection.key ? *protection.key : *protection.certificates;
        const Pbes2Protection certificates =
            protection.certificates ? *protection.certificates : *protection.key;
        layout.keyAlgorithm = [key] { return Pbes2Algorithm(key); };
        layout.certificateAlgorithm = [certificates] { return Pbes2Algorithm(certificates); };
    } else {
        const LegacyPbeProtection key = protection.legacyKey.value_or(kDefaultLegacyKey);
        const LegacyPbeProtection certificates =
            protection.legacyCertificates.value_or(kDefaultLegacyCertificates);
        layout.keyAlgorithm = [key] { return LegacyAlgorithm(key); };
        layout.certificateAlgorithm = [certificates] { return LegacyAlgorithm(certificates); };
    }
    if (protection.macDigestNid != 0) {
        layout.macDigest = EVP_get_digestbynid(protection.macDigestNid);
        layout.macIterations = protection.macIterations;
    } else {
        layout.macDigest = protection.UsesPbes2() ? EVP_sha256() : EVP_sha1();
        layout.macIterations = kDefaultIterations;
    }
    return layout;
}

// The names the bags carry: the source key bag's friendly name, the source certificate
// bag's, and one local key identifier that pairs the key with its certificate.
struct BagNames {
    std::optional<std::string> keyName;
    std::optional<std::string> certificateName;
    std::vector<unsigned char> keyId;
};

// The private key in a shrouded key bag, encrypted with `algorithm`.
bool AddShroudedKey(STACK_OF(PKCS12_SAFEBAG) * *bags, EVP_PKEY* key, AlgorPtr algorithm,
                    const Pkcs12PasswordBytes& password, const BagNames& names) {
    const std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> plain(EVP_PKEY2PKCS8(key));
    if (!plain || !algorithm) return false;
    std::unique_ptr<X509_SIG, X509SigDeleter> shrouded(
        PKCS8_set0_pbe(password.data(), password.length(), plain.get(), algorithm.get()));
    if (!shrouded) return false;
    algorithm.release();  // owned by the shrouded key now
    PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create0_pkcs8(shrouded.get());
    if (bag == nullptr) return false;
    shrouded.release();
    if (*bags == nullptr) *bags = sk_PKCS12_SAFEBAG_new_null();
    if (*bags == nullptr || !sk_PKCS12_SAFEBAG_push(*bags, bag)) {
        PKCS12_SAFEBAG_free(bag);
        return false;
    }
    if (names.keyName && PKCS12_add_friendlyname_utf8(bag, names.keyName->c_str(),
                                                      static_cast<int>(names.keyName->size())) != 1)
        return false;
    return PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(names.keyId.data()),
                                 static_cast<int>(names.keyId.size())) == 1;
}

// The certificate bags in one encrypted safe, encrypted with `algorithm`.
PKCS7* EncryptedSafe(STACK_OF(PKCS12_SAFEBAG) * bags, AlgorPtr algorithm,
                     const Pkcs12PasswordBytes& password) {
    std::unique_ptr<PKCS7, Pkcs7Deleter> safe(PKCS7_new());
    if (!safe || !algorithm || !PKCS7_set_type(safe.get(), NID_pkcs7_encrypted)) return nullptr;
    PKCS7_ENC_CONTENT* content = safe->d.encrypted->enc_data;
    ASN1_OCTET_STRING* encrypted =
        PKCS12_item_i2d_encrypt(algorithm.get(), ASN1_ITEM_rptr(PKCS12_SAFEBAGS), password.data(),
                                password.length(), bags, 1);
    if (encrypted == nullptr) return nullptr;
    X509_ALGOR_free(content->algorithm);
    content->algorithm = algorithm.release();
    ASN1_OCTET_STRING_free(content->enc_data);
    content->enc_data = encrypted;
    return safe.release();
}

// The new certificate carrying the names its bag gets (the library's certificate bag takes
// them from the certificate's auxiliary data).
X509Ptr NamedCopy(X509* certificate, const BagNames& names) {
    X509Ptr copy(X509_dup(certificate));
    if (!copy) return nullptr;
    X509_alias_set1(copy.get(), nullptr, 0);
    if (names.certificateName &&
        X509_alias_set1(copy.get(),
                        reinterpret_cast<const unsigned char*>(names.certificateName->data()),
                        static_cast<int>(names.certificateName->size())) != 1)
        return nullptr;
    if (X509_keyid_set1(copy.get(), names.keyId.data(), static_cast<int>(names.keyId.size())) != 1)
        return nullptr;
    return copy;
}

// Builds the container: the certificates (the new one first, then the CA certificates in
// order, each with its names) in one encrypted safe, the key in a shrouded key bag in a
// plain safe, and the MAC, each as `layout` says.
Pkcs12Ptr BuildContainer(const Pkcs12PasswordBytes& password, EVP_PKEY* key, X509* certificate,
                         STACK_OF(X509) * caCertificates, const BagNames& names,
                         const Layout& layout) {
    // The builder's own check: the certificate must be for the key.
    if (!CertificateHasKey(certificate, key)) return nullptr;
    const X509Ptr named = NamedCopy(certificate, names);
    if (!named) return nullptr;

    STACK_OF(PKCS12_SAFEBAG)* rawCertificateBags = nullptr;
    const bool ownAdded = PKCS12_add_cert(&rawCertificateBags, named.get()) != nullptr;
    SafeBagStackPtr certificateBags(rawCertificateBags);
    if (!ownAdded) return nullptr;
    for (int i = 0; i < sk_X509_num(caCertificates); ++i) {
        rawCertificateBags = certificateBags.release();
        const bool added =
            PKCS12_add_cert(&rawCertificateBags, sk_X509_value(caCertificates, i)) != nullptr;
        certificateBags.reset(rawCertificateBags);
        if (!added) return nullptr;
    }
    STACK_OF(PKCS12_SAFEBAG)* rawKeyBags = nullptr;
    const bool keyAdded = AddShroudedKey(&rawKeyBags, key, layout.keyAlgorithm(), password, names);
    const SafeBagStackPtr keyBags(rawKeyBags);
    if (!keyAdded) return nullptr;

    Pkcs7StackPtr safes(sk_PKCS7_new_null());
    if (!safes) return nullptr;
    for (PKCS7* safe :
         {EncryptedSafe(certificateBags.get(), layout.certificateAlgorithm(), password),
          PKCS12_pack_p7data(keyBags.get())}) {
        if (safe == nullptr || !sk_PKCS7_push(safes.get(), safe)) {
            PKCS7_free(safe);
            return nullptr;
        }
    }
    Pkcs12Ptr container(PKCS12_add_safes(safes.get(), 0));
    if (!container || layout.macDigest == nullptr ||
        PKCS12_set_mac(container.get(), password.data(), password.length(), nullptr, 0,
                       layout.macIterations, layout.macDigest) != 1)
        return nullptr;
    return container;
}

// The source's names: the key bag's local key identifier, else the old certificate bag's,
// else (a source without any) the new certificate's SHA-1 digest.
std::optional<BagNames> NamesOf(const Pkcs12Content& old, X509* newCertificate) {
    BagNames names;
    names.keyName = old.keyFriendlyName;
    int length = 0;
    if (const unsigned char* alias = X509_alias_get0(old.certificate.get(), &length)) {
        names.certificateName.emplace(reinterpret_cast<const char*>(alias),
                                      static_cast<size_t>(length));
    }
    if (old.keyLocalKeyId && !old.keyLocalKeyId->empty()) {
        names.keyId = *old.keyLocalKeyId;
    } else if (const unsigned char* id = X509_keyid_get0(old.certificate.get(), &length);
               id != nullptr && length > 0) {
        names.keyId.assign(id, id + length);
    } else {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        if (X509_digest(newCertificate, EVP_sha1(), digest, &digestLength) != 1) return {};
        names.keyId.assign(digest, digest + digestLength);
    }
    return names;
}

// The new file's chain: the renewal's path authorities the old chain lacks, issuing CA
// first, then the old chain unchanged. Borrowed certificates; null when out of memory.
X509ViewStackPtr ChainOf(STACK_OF(X509) * oldChain, const std::vector<X509*>& pathAuthorities) {
    X509ViewStackPtr chain(sk_X509_new_null());
    if (!chain) return nullptr;
    const auto inOldChain = [oldChain](X509* certificate) {
        for (int i = 0; i < sk_X509_num(oldChain); ++i) {
            if (X509_cmp(sk_X509_value(oldChain, i), certificate) == 0) return true;
        }
        return false;
    };
    for (X509* authority : AuthoritiesToInstall(pathAuthorities)) {
        if (!inOldChain(authority) && !sk_X509_push(chain.get(), authority)) return nullptr;
    }
    for (int i = 0; i < sk_X509_num(oldChain); ++i) {
        if (!sk_X509_push(chain.get(), sk_X509_value(oldChain, i))) return nullptr;
    }
    return chain;
}

// Whether the file at `path` opens with the password and holds `renewal` with `key`.
bool HoldsRenewal(const std::string& path, const Pkcs12Password& password, EVP_PKEY* key,
                  X509* renewal) {
    const Pkcs12FileContent there = ReadPkcs12FileContent(path, password);
    if (!there.parsed || !there.content.key || !there.content.certificate) return false;
    return X509_cmp(there.content.certificate.get(), renewal) == 0 &&
           IsSamePublicKey(there.content.key.get(), key);
}

bool Rewrite(const std::string& pfxPath, const Pkcs12Password& pfxPassword, X509* newCertificate,
             std::string& newPfxPath, const std::string& expectedOldFingerprint,
             const std::vector<X509*>& pathAuthorities, FailureReason& reason, bool& alreadyThere) {
    if (newCertificate == nullptr) {
        reason = {FailureKind::NoRenewedCertificate, {}, {}};
        return false;
    }
    Pkcs12FileContent old = ReadPkcs12FileContent(pfxPath, pfxPassword);
    if (!old.parsed || !old.content.key || !old.content.certificate) {
        reason = {FailureKind::PfxUnreadableWithPassword, {}, {}};
        return false;
    }
    X509_check_purpose(old.content.certificate.get(), -1, 0);
    // The file must still hold the certificate the user was shown.
    if (GetCertificateFingerprint(old.content.certificate.get()) != expectedOldFingerprint) {
        reason = {FailureKind::PfxNoLongerHoldsShown, {}, {}};
        return false;
    }

    const Pkcs12PasswordBytes password(*old.form, pfxPassword);
    const std::optional<BagNames> names = NamesOf(old.content, newCertificate);
    if (!names) {
        reason = {FailureKind::RenewalNotCopied, {}, {}};
        return false;
    }
    // The renewed file is never protected more weakly than the old one: it keeps the
    // source's schemes, key derivation, iteration counts and MAC.
    const Pkcs12ReadResult source = ReadPkcs12File(pfxPath);
    if (!source.container) {
        reason = {FailureKind::PfxUnreadable, {}, {}};
        return false;
    }
    const Pkcs12Protection protection = ReadPkcs12Protection(source.container.get(), password);
    const X509ViewStackPtr chain = ChainOf(old.content.caCertificates.get(), pathAuthorities);
    if (!chain) {
        reason = {FailureKind::RenewalNotCopied, {}, {}};
        return false;
    }
    // Refused (no container) when the new certificate is not for the old key.
    Pkcs12Ptr container = BuildContainer(password, old.content.key.get(), newCertificate,
                                         chain.get(), *names, LayoutOf(protection));
    if (!container) {
        reason = {FailureKind::RenewalDoesNotFitKey, {}, {}};
        return false;
    }

    const std::optional<std::string> newPath =
        RenewedPkcs12Path(pfxPath, X509_get0_notAfter(newCertificate));
    if (!newPath) {
        reason = {FailureKind::NewNameTooLong, {}, {}};
        return false;
    }
    const std::vector<unsigned char> bytes =
        EncodeDer(i2d_PKCS12, static_cast<const PKCS12*>(container.get()));
    if (bytes.empty()) {
        reason = {FailureKind::NewFileNotEncoded, {}, {}};
        return false;
    }
    // The name may already be taken, even by another PKCS#12 file with another password:
    // it is never overwritten. A file that already holds the renewed certificate with this
    // key is the renewal done before.
    struct stat existing {};
    if (::lstat(newPath->c_str(), &existing) == 0) {
        if (HoldsRenewal(*newPath, pfxPassword, old.content.key.get(), newCertificate)) {
            ReportEvent(EVENTLOG_INFORMATION_TYPE,
                        "The renewed file " + *newPath + " already holds the renewed certificate");
            newPfxPath = *newPath;
            alreadyThere = true;
            return true;
        }
        reason = {FailureKind::NewFileTaken, *newPath, {}};
        return false;
    }
    OutputFileOptions options;
    options.mode = OutputFileMode::OwnerOnly;
    // A file that appears under the name meanwhile is not replaced either, up to the
    // instant the new file is moved in.
    options.onlyIfFree = true;
    OutputFileError error;
    if (!WriteOutputFile(
            *newPath, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            options, error)) {
        reason = error.call == "refused"
                     ? FailureReason{FailureKind::NewFileAppeared, *newPath, {}}
                     : FailureReason{FailureKind::NewFileNotWritten, *newPath, error.reason};
        return false;
    }
    newPfxPath = *newPath;
    return true;
}

}  // namespace

bool RewritePkcs12File(const std::string& pfxPath, const Pkcs12Password& pfxPassword,
                       X509* newCertificate, std::string& newPfxPath,
                       std::string expectedOldFingerprint, ChangeResult* result,
                       const std::vector<X509*>& pathAuthorities) {
    FailureReason reason;
    bool alreadyThere = false;
    const bool rewritten = Rewrite(pfxPath, pfxPassword, newCertificate, newPfxPath,
                                   expectedOldFingerprint, pathAuthorities, reason, alreadyThere);
    ERR_clear_error();
    if (!rewritten) {
        ReportEvent(EVENTLOG_ERROR_TYPE,
                    "Failed to write the renewed PKCS#12 file of " + pfxPath + ": " +
                        FailureReasonText(reason, VtrCommon::Language::English));
    }
    if (result != nullptr) {
        result->done = rewritten;
        result->what = rewritten ? "" : "write the renewed PKCS#12 file";
        result->why = rewritten ? FailureReason{} : std::move(reason);
        result->alreadyThere = alreadyThere;
    }
    return rewritten;
}
