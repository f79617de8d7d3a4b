#include "stores/Pkcs12Rewrite.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>
#include <vector>

#include "Pkcs12Protection.h"
#include "certs/Fingerprint.h"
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

// The private key in a shrouded key bag under PBES2 with these parameters.
bool AddShroudedKey(STACK_OF(PKCS12_SAFEBAG) * *bags, EVP_PKEY* key,
                    const Pbes2Protection& protection, const Pkcs12PasswordBytes& password,
                    const unsigned char* keyId, unsigned int keyIdLength) {
    const std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> plain(EVP_PKEY2PKCS8(key));
    AlgorPtr algorithm = Pbes2Algorithm(protection);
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
    return PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(keyId),
                                 static_cast<int>(keyIdLength)) == 1;
}

// The certificate bags in one encrypted safe under PBES2 with these parameters.
PKCS7* EncryptedSafe(STACK_OF(PKCS12_SAFEBAG) * bags, const Pbes2Protection& protection,
                     const Pkcs12PasswordBytes& password) {
    std::unique_ptr<PKCS7, Pkcs7Deleter> safe(PKCS7_new());
    AlgorPtr algorithm = Pbes2Algorithm(protection);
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

// Builds the container with the source's modern protection: the key and the certificates
// each under the PBES2 parameters their source part used (the other part's when the source
// used an older scheme or none for it), and the source's MAC digest and iteration count.
Pkcs12Ptr BuildPbes2Container(const Pkcs12PasswordBytes& password, EVP_PKEY* key, X509* certificate,
                              STACK_OF(X509) * caCertificates, const Pkcs12Protection& protection) {
    const Pbes2Protection keyProtection =
        protection.key ? *protection.key : *protection.certificates;
    const Pbes2Protection certificateProtection =
        protection.certificates ? *protection.certificates : *protection.key;
    // The builder's own check: the certificate must be for the key.
    if (X509_check_private_key(certificate, key) != 1) return nullptr;
    unsigned char keyId[EVP_MAX_MD_SIZE];
    unsigned int keyIdLength = 0;
    if (X509_digest(certificate, EVP_sha1(), keyId, &keyIdLength) != 1) return nullptr;

    STACK_OF(PKCS12_SAFEBAG)* rawCertificateBags = nullptr;
    PKCS12_SAFEBAG* ownBag = PKCS12_add_cert(&rawCertificateBags, certificate);
    SafeBagStackPtr certificateBags(rawCertificateBags);
    if (ownBag == nullptr ||
        PKCS12_add_localkeyid(ownBag, keyId, static_cast<int>(keyIdLength)) != 1)
        return nullptr;
    for (int i = 0; i < sk_X509_num(caCertificates); ++i) {
        rawCertificateBags = certificateBags.release();
        const bool added =
            PKCS12_add_cert(&rawCertificateBags, sk_X509_value(caCertificates, i)) != nullptr;
        certificateBags.reset(rawCertificateBags);
        if (!added) return nullptr;
    }
    STACK_OF(PKCS12_SAFEBAG)* rawKeyBags = nullptr;
    const bool keyAdded =
        AddShroudedKey(&rawKeyBags, key, keyProtection, password, keyId, keyIdLength);
    const SafeBagStackPtr keyBags(rawKeyBags);
    if (!keyAdded) return nullptr;

    Pkcs7StackPtr safes(sk_PKCS7_new_null());
    if (!safes) return nullptr;
    for (PKCS7* safe : {EncryptedSafe(certificateBags.get(), certificateProtection, password),
                        PKCS12_pack_p7data(keyBags.get())}) {
        if (safe == nullptr || !sk_PKCS7_push(safes.get(), safe)) {
            PKCS7_free(safe);
            return nullptr;
        }
    }
    Pkcs12Ptr container(PKCS12_add_safes(safes.get(), 0));
    if (!container) return nullptr;
    const EVP_MD* digest =
        protection.macDigestNid != 0 ? EVP_get_digestbynid(protection.macDigestNid) : EVP_sha256();
    const int iterations = protection.macDigestNid != 0 ? protection.macIterations : 2048;
    if (digest == nullptr || PKCS12_set_mac(container.get(), password.data(), password.length(),
                                            nullptr, 0, iterations, digest) != 1)
        return nullptr;
    return container;
}

// The new certificate without auxiliary data, so that its bag gets no friendly name and
// only the local key identifier that the container builder computes.
X509Ptr PlainCopy(X509* certificate) {
    X509Ptr copy(X509_dup(certificate));
    if (copy) {
        X509_alias_set1(copy.get(), nullptr, 0);
        X509_keyid_set1(copy.get(), nullptr, 0);
    }
    return copy;
}

// Builds the container of a file protected with the older PKCS#12 schemes, as older systems
// read it: the key in a shrouded key bag under 3DES, the certificates (new one first, then
// the CA certificates in order) in one safe under RC2-40, 2048 iterations each, and a
// SHA-1 MAC with one iteration. The MAC is added separately, since the builder's own MAC
// uses the library's default digest.
Pkcs12Ptr BuildLegacyContainer(const Pkcs12PasswordBytes& password, EVP_PKEY* key,
                               X509* certificate, STACK_OF(X509) * caCertificates) {
    Pkcs12Ptr container(PKCS12_create(password.data(), nullptr, key, certificate, caCertificates,
                                      NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                      NID_pbe_WithSHA1And40BitRC2_CBC, 2048, -1, 0));
    if (!container) return nullptr;
    if (PKCS12_set_mac(container.get(), password.data(), password.length(), nullptr, 0, 1,
                       EVP_sha1()) != 1)
        return nullptr;
    return container;
}

std::vector<unsigned char> Encode(PKCS12* container) {
    unsigned char* buffer = nullptr;
    const int length = i2d_PKCS12(container, &buffer);
    if (length <= 0) return {};
    std::vector<unsigned char> bytes(buffer, buffer + length);
    OPENSSL_free(buffer);
    return bytes;
}

bool Rewrite(const std::string& pfxPath, const Pkcs12Password& pfxPassword, X509* newCertificate,
             std::string& newPfxPath, const std::string& expectedOldFingerprint,
             std::string& reason) {
    if (newCertificate == nullptr) {
        reason = "no renewed certificate";
        return false;
    }
    Pkcs12FileContent old = ReadPkcs12FileContent(pfxPath, pfxPassword);
    if (!old.parsed || !old.content.key || !old.content.certificate) {
        reason = "the file can no longer be read with its password";
        return false;
    }
    X509_check_purpose(old.content.certificate.get(), -1, 0);
    // The file must still hold the certificate the user was shown.
    if (GetCertificateFingerprint(old.content.certificate.get()) != expectedOldFingerprint) {
        reason = "the file no longer holds the certificate that was shown";
        return false;
    }

    const Pkcs12PasswordBytes password(*old.form, pfxPassword);
    X509Ptr certificate = PlainCopy(newCertificate);
    if (!certificate) {
        reason = "the renewed certificate cannot be copied";
        return false;
    }
    // The renewed file is never protected more weakly than the old one: a file that uses
    // PBES2 keeps its ciphers, key derivation and MAC.
    const Pkcs12ReadResult source = ReadPkcs12File(pfxPath);
    if (!source.container) {
        reason = "the file can no longer be read";
        return false;
    }
    const Pkcs12Protection protection = ReadPkcs12Protection(source.container.get(), password);
    // Refused (no container) when the new certificate is not for the old key.
    Pkcs12Ptr container =
        protection.UsesPbes2()
            ? BuildPbes2Container(password, old.content.key.get(), certificate.get(),
                                  old.content.caCertificates.get(), protection)
            : BuildLegacyContainer(password, old.content.key.get(), certificate.get(),
                                   old.content.caCertificates.get());
    if (!container) {
        reason = "the renewed certificate does not fit the file's key";
        return false;
    }

    const std::optional<std::string> newPath =
        RenewedPkcs12Path(pfxPath, X509_get0_notAfter(newCertificate));
    if (!newPath) {
        reason = "the new file's name is too long";
        return false;
    }
    const std::vector<unsigned char> bytes = Encode(container.get());
    if (bytes.empty()) {
        reason = "the new file could not be encoded";
        return false;
    }
    OutputFileError error;
    if (!WriteOutputFile(
            *newPath, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            {OutputFileMode::OwnerOnly}, error)) {
        reason = error.Text(*newPath);
        return false;
    }
    newPfxPath = *newPath;
    return true;
}

}  // namespace

bool RewritePkcs12File(const std::string& pfxPath, const Pkcs12Password& pfxPassword,
                       X509* newCertificate, std::string& newPfxPath,
                       std::string expectedOldFingerprint) {
    std::string reason;
    const bool rewritten =
        Rewrite(pfxPath, pfxPassword, newCertificate, newPfxPath, expectedOldFingerprint, reason);
    ERR_clear_error();
    if (!rewritten) {
        ReportEvent(EVENTLOG_ERROR_TYPE,
                    "Failed to write the renewed PKCS#12 file of " + pfxPath + ": " + reason);
    }
    return rewritten;
}
