#pragma once

#include <openssl/x509.h>

#include <map>
#include <set>
#include <string>

#include "certs/OpenSslPtr.h"

// A set of certificates ordered by object identity. This form borrows: destroying it
// frees nothing.
using CertificateSet = std::set<X509*>;

// Ordered set of key identifier texts (byte-wise ascending, no duplicates).
using KeyIdentifierSet = std::set<std::string>;

// Fingerprint text -> certificate, ascending; the certificates are borrowed.
using FingerprintMap = std::map<std::string, X509*>;
using NewCertificateMap = FingerprintMap;

// An owning certificate set: every member is freed with X509_free when the set goes.
// A certificate entering the set has its extension cache filled.
class OwnedCertificateSet {
public:
    OwnedCertificateSet() = default;
    OwnedCertificateSet(OwnedCertificateSet&& other) noexcept : members_(std::move(other.members_)) {
        other.members_.clear();
    }
    OwnedCertificateSet& operator=(OwnedCertificateSet&& other) noexcept;
    OwnedCertificateSet(const OwnedCertificateSet&) = delete;
    OwnedCertificateSet& operator=(const OwnedCertificateSet&) = delete;
    ~OwnedCertificateSet() { Clear(); }

    // Takes ownership; returns the borrowed pointer (nullptr for nullptr).
    X509* Insert(X509Ptr certificate);
    void Clear();

    // The members as a borrowing set.
    const CertificateSet& view() const { return members_; }
    size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }

private:
    CertificateSet members_;
};
