#include "certs/RenewalVerifier.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "certs/CommonName.h"
#include "common/Format.h"

namespace {

// Fetching issuers is tried this many times for one path at most (each round may bring the
// next CA up the path).
constexpr int kFetchRounds = 3;

using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

bool IsCa(X509* certificate) {
    return certificate != nullptr && X509_check_ca(certificate) != 0;
}

bool IsSelfSigned(X509* certificate) {
    return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0;
}

bool IssuerMissing(int error) {
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

// Why a path that does not validate is refused.
RenewalRefusal RefusalFor(int error) {
    switch (error) {
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
            return RenewalRefusal::BadSignature;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return RenewalRefusal::NoTrustedPath;
        default:
            return RenewalRefusal::InvalidPath;
    }
}

bool SameIssuer(X509* a, X509* b) {
    return a != nullptr && b != nullptr &&
           X509_NAME_cmp(X509_get_issuer_name(a), X509_get_issuer_name(b)) == 0;
}

// A name on one line (RFC 2253, control characters escaped, UTF-8 kept).
std::string NameText(const X509_NAME* name) {
    if (name == nullptr) return {};
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

void RenewalVerifier::StoreDeleter::operator()(X509_STORE* store) const {
    X509_STORE_free(store);
}

RenewalVerifier::RenewalVerifier(std::set<std::string> acceptedNames,
                                 const std::vector<X509*>& storeCertificates,
                                 const std::vector<X509*>& delivered, IssuerFetch fetchIssuers)
    : acceptedNames_(std::move(acceptedNames)),
      anchors_(X509_STORE_new()),
      untrusted_(sk_X509_new_null()),
      fetchIssuers_(std::move(fetchIssuers)) {
    if (anchors_) {
        // The system's hashed folder is looked into by subject, as a path needs it; the
        // bundle file, which must be read whole, only once a path fails without it.
        if (X509_LOOKUP* folder = X509_STORE_add_lookup(anchors_.get(), X509_LOOKUP_hash_dir())) {
            X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
        }
        // A CA certificate the user keeps in the store is trusted as it is, root or not.
        X509_STORE_set_flags(anchors_.get(), X509_V_FLAG_PARTIAL_CHAIN);
    }
    for (X509* certificate : storeCertificates) {
        if (!IsCa(certificate)) continue;
        if (anchors_) X509_STORE_add_cert(anchors_.get(), certificate);
        if (untrusted_) sk_X509_push(untrusted_.get(), certificate);
    }
    // Only CA certificates can stand on a path: the renewals themselves are left out, which
    // also keeps the issuer search short with large answers.
    for (X509* certificate : delivered) {
        if (IsCa(certificate) && untrusted_) sk_X509_push(untrusted_.get(), certificate);
    }
    ERR_clear_error();
}

RenewalVerifier::~RenewalVerifier() = default;

// The rest of OpenSSL's default verify paths: the bundle file (SSL_CERT_FILE) and the
// certificate store URI (SSL_CERT_URI). Reading the file costs as much as a whole run that
// needs no system anchor, so it waits until one is needed.
bool RenewalVerifier::LoadSystemFiles() const {
    if (systemFilesLoaded_ || !anchors_) return false;
    systemFilesLoaded_ = true;
    if (X509_LOOKUP* file = X509_STORE_add_lookup(anchors_.get(), X509_LOOKUP_file())) {
        X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
    }
    if (X509_LOOKUP* store = X509_STORE_add_lookup(anchors_.get(), X509_LOOKUP_store())) {
        X509_LOOKUP_add_store(store, nullptr);
    }
    ERR_clear_error();
    return true;
}

RenewalVerifier::Path RenewalVerifier::Build(X509* certificate, bool atItsOwnTime) const {
    Path path;
    path.error = X509_V_ERR_UNSPECIFIED;
    if (!anchors_ || !untrusted_) return path;
    for (int round = 0;; ++round) {
        StoreContextPtr context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
        if (!context || X509_STORE_CTX_init(context.get(), anchors_.get(), certificate,
                                            untrusted_.get()) != 1) {
            break;
        }
        // The certificate being replaced may have expired: its own dates are not the question.
        if (atItsOwnTime) X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
        path.valid = X509_verify_cert(context.get()) == 1;
        path.error = X509_STORE_CTX_get_error(context.get());
        if (path.valid) {
            STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
            for (int index = 1; chain != nullptr && index < sk_X509_num(chain); ++index) {
                X509* ca = sk_X509_value(chain, index);
                if (IsSelfSigned(ca) || X509_up_ref(ca) != 1) continue;
                path.intermediates.emplace_back(ca);
            }
            break;
        }
        // Every path that fails is tried again with all of the system's anchors at hand,
        // before anything is downloaded: the verdict is the one they would give.
        if (LoadSystemFiles()) {
            --round;
            continue;
        }
        // The issuer of the certificate where the path broke off may be downloadable.
        X509* broken = X509_STORE_CTX_get_current_cert(context.get());
        if (atItsOwnTime || !fetchIssuers_ || round >= kFetchRounds || !IssuerMissing(path.error) ||
            broken == nullptr || !fetchedFor_.insert(broken).second) {
            break;
        }
        bool added = false;
        for (X509* fetched : fetchIssuers_(broken)) {
            if (!IsCa(fetched)) continue;
            sk_X509_push(untrusted_.get(), fetched);
            added = true;
        }
        if (!added) break;
    }
    ERR_clear_error();
    return path;
}

const RenewalVerifier::Path& RenewalVerifier::Validate(X509* certificate, bool atItsOwnTime) const {
    const auto key = std::make_pair(certificate, atItsOwnTime);
    const auto known = paths_.find(key);
    if (known != paths_.end()) return known->second;
    return paths_.emplace(key, Build(certificate, atItsOwnTime)).first->second;
}

RenewalVerdict RenewalVerifier::Judge(X509* oldCertificate, X509* renewal) const {
    RenewalVerdict verdict;
    if (renewal == nullptr) {
        verdict.refusal = RenewalRefusal::InvalidPath;
        return verdict;
    }
    X509_check_purpose(renewal, -1, 0);
    const bool sameIssuer = SameIssuer(oldCertificate, renewal);
    const bool nameAccepted = sameIssuer || acceptedNames_.count(GetIssuerCommonName(renewal)) != 0;
    const RenewalRefusal nameRefusal = oldCertificate != nullptr
                                           ? RenewalRefusal::ForeignIssuer
                                           : RenewalRefusal::NotAcceptedIssuer;
    const Path& path = Validate(renewal, false);
    verdict.pathError = path.error;
    if (!nameAccepted) {
        verdict.refusal = nameRefusal;
        return verdict;
    }
    if (path.valid) {
        verdict.kind = RenewalVerdict::Kind::Genuine;
        verdict.pathError = X509_V_OK;
        for (const X509Ptr& ca : path.intermediates) verdict.intermediates.push_back(ca.get());
        return verdict;
    }
    const RenewalRefusal pathRefusal = RefusalFor(path.error);
    if (oldCertificate == nullptr) {
        // A key without a certificate has nothing to compare with: a verified path or nothing.
        verdict.refusal = pathRefusal == RenewalRefusal::NoTrustedPath
                              ? RenewalRefusal::Unverifiable
                              : pathRefusal;
        return verdict;
    }
    // A signature that fails against the named issuer's own certificate is never taken.
    if (pathRefusal == RenewalRefusal::BadSignature || Validate(oldCertificate, true).valid) {
        verdict.refusal = pathRefusal;
        return verdict;
    }
    // Nothing here anchors this authority: the old issuer's name is all there is to go by.
    if (sameIssuer) {
        verdict.kind = RenewalVerdict::Kind::Unchecked;
        return verdict;
    }
    verdict.refusal = RenewalRefusal::OtherIssuerUnverifiable;
    return verdict;
}

std::string RenewalRefusalEvent(X509* renewal, RenewalRefusal refusal) {
    const std::string subject = NameText(X509_get_subject_name(renewal));
    const std::string issuer = NameText(X509_get_issuer_name(renewal));
    ERR_clear_error();
    return VtrCommon::FormatText("Renewed certificate refused, subject \"%s\", issuer \"%s\": %s",
                                 subject.c_str(), issuer.c_str(),
                                 RenewalRefusalText(refusal, VtrCommon::Language::English).c_str());
}

std::string UncheckedSignatureText(X509* renewal) {
    const std::string subject = NameText(X509_get_subject_name(renewal));
    const std::string issuer = NameText(X509_get_issuer_name(renewal));
    ERR_clear_error();
    return VtrCommon::FormatText(
        "Renewed certificate accepted without a verified certification path, subject \"%s\", "
        "issuer \"%s\": no certificate at hand anchors its authority, so it is taken under the "
        "old certificate's issuer name",
        subject.c_str(), issuer.c_str());
}
