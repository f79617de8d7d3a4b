#include "certs/CertificateSet.h"

#include <openssl/x509v3.h>

OwnedCertificateSet& OwnedCertificateSet::operator=(OwnedCertificateSet&& other) noexcept {
    if (this != &other) {
        Clear();
        members_ = std::move(other.members_);
        other.members_.clear();
    }
    return *this;
}

X509* OwnedCertificateSet::Insert(X509Ptr certificate) {
    if (!certificate) return nullptr;
    X509* raw = certificate.release();
    X509_check_purpose(raw, -1, 0);  // fills the extension cache once
    if (!members_.insert(raw).second) {
        // Already a member: the set holds one reference to each object.
        X509_free(raw);
    }
    return raw;
}

void OwnedCertificateSet::Clear() {
    for (X509* x : members_) X509_free(x);
    members_.clear();
}
