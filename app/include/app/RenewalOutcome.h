#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "certs/CertificateSet.h"
#include "certs/RenewalRefusal.h"
#include "common/FailureReason.h"

// Old fingerprint -> fingerprint of the new certificate that replaced it, ascending.
using RenewedFingerprintMap = std::map<std::string, std::string>;

// Where a change puts the new certificate.
enum class ChangePlace {
    PersonalStore,  // `where` is the NSS database
    NewFile,        // `where` is the new PKCS#12 file, also when it could not be written
    PfxFile,        // `where` is the old PKCS#12 file: the new file's name is not known
    Token           // `where` is the token's label
};

// What became of one ticked proposal that asked for a change, as the store that made it
// told: done, or failed with what, where and why.
struct AppliedChange {
    size_t row = 0;  // the proposal row
    // The fingerprint of the certificate the change replaces; empty for a card key that had
    // none.
    std::string oldFingerprint;
    bool succeeded = false;
    // Succeeded without writing the new certificate: the place already held it for the key
    // (only the old one, if any, was left to delete).
    bool alreadyThere = false;
    // When it failed: the call or step that failed ("PK11_ImportCert", "C_CreateObject",
    // "write the renewed PKCS#12 file", ...) and why, typed so that each front end words it
    // in its language (FailureReasonText). Both empty when it succeeded.
    std::string what;
    FailureReason reason;
    ChangePlace place = ChangePlace::PersonalStore;
    std::string where;
    // Filled by the workflow from the proposals once the store has applied the change: the
    // store as people know it ("Firefox — default-release"; empty when it has no name of
    // its own), the old certificate's text and mark as the proposals show them (a card key
    // without one is named by its label), and the renewed certificate the change was to put
    // in place, also when it failed.
    std::string storeName;
    std::string oldText;
    std::string oldMark;
    std::string newFingerprint;
};

// A proposal row whose renewal was refused: nothing was tried, and the result says why.
struct RefusedRenewal {
    size_t row = 0;
    X509* oldCertificate = nullptr;      // borrowed; null for a card key without one
    X509* refusedCertificate = nullptr;  // borrowed from the renewed certificates
    RenewalRefusal refusal = RenewalRefusal::None;
};

// A store that a run over several stores skipped (so did not renew): its name as the
// proposals show it, and why, typed so that each front end words it.
struct SkippedStore {
    std::string store;
    FailureReason reason;
};

// What the renewal step hands back when the user confirms.
struct RenewalOutcome {
    // The old certificates an operation was attempted for; borrowed from the candidate set
    // or the token content.
    CertificateSet processedCertificates;
    // One entry per old certificate reported as replaced.
    RenewedFingerprintMap renewedFingerprints;
    // Set when the card was changed (a certificate object deleted or written).
    bool reinsertTokenAdvised = false;
    // The new file a renewal wrote beside the store it read (UTF-8 path), for a kind that
    // writes one; empty otherwise.
    std::string newFile;
    // One entry per ticked row that asked for a change, in row order.
    std::vector<AppliedChange> changes;
    // The rows whose renewal was refused, in row order.
    std::vector<RefusedRenewal> refused;
    // The stores the run skipped, in the order they were read.
    std::vector<SkippedStore> skippedStores;
};
