#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <utility>

#include "certs/CertificateSet.h"

// Which certificates of a repository answer or a ZIP archive a run can use, decided as
// each one is read so that the others are never held: a certificate for one of the run's
// keys (its key identifier, or the subject key identifier it states, is one of the run's),
// and every certification authority's certificate (a renewal's path is validated through
// them). Certificates for other keys are counted and left out.
class RenewalFilter {
  public:
    // Keeps every certificate.
    RenewalFilter() = default;
    // Keeps those for these keys (key identifiers as GetKeyIdentifier gives them) and the
    // authorities'. An empty set keeps every certificate.
    explicit RenewalFilter(KeyIdentifierSet keyIdentifiers)
        : keyIdentifiers_(std::move(keyIdentifiers)) {}

    // True when the certificate is kept; a certificate left out is counted.
    bool Keeps(X509* certificate);

    // How many certificates were left out so far.
    std::size_t LeftOut() const { return leftOut_; }

  private:
    bool IsForKeyOfRun(X509* certificate) const;

    KeyIdentifierSet keyIdentifiers_;
    std::size_t leftOut_ = 0;
};
