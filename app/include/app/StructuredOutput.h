#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Machine-readable documents for scripts and monitoring. Every document the program prints
// for a machine is written here, from plain records, so that all of them share one JSON
// writer, one notion of a certificate and one versioning rule: each document carries
// "kind" and "version", and a version only grows when a member changes meaning or goes
// away (new members may appear at any time).

// A certificate as documents show it. Times are UTC in ISO 8601 ("2026-12-15T06:00:00Z").
struct CertificateRecord {
    std::string fingerprint;  // SHA-1 of the DER encoding, 40 lower-case hex digits
    std::string subject;      // common name of the subject (UTF-8)
    std::string issuer;       // common name of the issuer (UTF-8)
    std::string notBefore;
    std::string notAfter;
    std::string description;  // the kind and subject as the user interface shows them
};

// One row of the renewal proposals, and after the apply step what became of it.
struct RenewalRowRecord {
    size_t row = 0;  // 1-based, the order the proposals are shown in
    // "store-certificate", "card-certificate" or "card-key"
    std::string kind;
    std::optional<CertificateRecord> oldCertificate;
    std::optional<CertificateRecord> newCertificate;
    // "delete-and-install", "delete", "install" or "none"
    std::string operation;
    bool ticked = false;
    // Runs over several stores (--every-store): the row's store, as the proposals name it.
    std::optional<std::string> store;
    std::optional<std::string> label;       // card rows: the object's label
    std::optional<std::string> identifier;  // card rows: the object's ID (hex)
    // Outcome documents only: "renewed", "failed" or "skipped" (not ticked, nothing to do,
    // or not run because an earlier step failed).
    std::string result;
    std::string reason;         // why it failed, in English; empty otherwise
    std::string reasonCode;     // the reason's stable name ("new-file-taken", ...); empty otherwise
    bool alreadyThere = false;  // renewed: the renewal was found in its place already
    // The row's renewal was refused (`refusedCertificate`, `reasonCode` say which and why).
    bool refused = false;
    std::optional<CertificateRecord> refusedCertificate;
    // The proposed renewal was taken without a verified certification path.
    bool signatureUnchecked = false;
    std::string destination;  // where the new certificate went (file, store or token)
    // The store as people know it ("Firefox — default-release"); empty when it has no name.
    std::string storeName;
    // The new file this row's change wrote ("newPfxPath" in the document); empty otherwise.
    std::string newFile;
};

// A store that a run over several stores could not read, and why.
struct NotReadRecord {
    std::string store;
    std::string reason;      // in English
    std::string reasonCode;  // the reason's stable name ("question-cancelled", ...)
};

// The proposals of a dry run ("proposals") or the outcome of an applied run ("outcome").
struct RenewalDocument {
    std::string phase;     // "proposals" or "outcome"
    std::string store;     // "personal", "pfx" or "card"
    std::string location;  // the NSS database, the PFX file or the token label
    std::string source;    // the repository address or the ZIP file
    std::vector<RenewalRowRecord> rows;
    // Outcome of a run that wrote one new file: that file ("newPfxPath" in the document);
    // empty otherwise (each row names its own in a run over several files).
    std::string newFile;
    std::vector<NotReadRecord> notRead;  // stores that were not read (so not renewed)
    std::string error;  // why the run stopped before its proposals; empty otherwise
    int exitStatus = 0;
};

// Counts of an outcome's rows by result.
struct RenewalCounts {
    size_t renewed = 0;
    size_t failed = 0;
    size_t skipped = 0;
};
RenewalCounts CountResults(const std::vector<RenewalRowRecord>& rows);

// The document as one JSON object (UTF-8, ends with a line feed). Texts that are not valid
// UTF-8 are written with U+FFFD in place of the bad bytes.
std::string WriteRenewalJson(const RenewalDocument& document);

// The version of the "renewal" document kind.
constexpr int kRenewalDocumentVersion = 1;

// One row of a check: a certificate and what waits for it, or a store that was not
// checked (no certificate, state "not-checked").
struct CheckRowRecord {
    std::string store;      // the database's name, the PFX file or the token label
    std::string storeKind;  // "personal", "pfx" or "card"
    std::string location;   // the database folder, the PFX file or the card's module
    std::optional<CertificateRecord> certificate;
    std::optional<CertificateRecord> renewal;  // the renewed certificate that waits
    // "renewal-refused": the certificate refused and why ("foreign-issuer", ...)
    std::optional<CertificateRecord> refusedRenewal;
    std::string reasonCode;
    // "up-to-date", "renewal-waiting", "expires-soon", "not-checked", "not-looked-up" or
    // "renewal-refused"
    std::string state;
    std::string status;  // the state as a sentence in the user-interface language
    std::optional<long long> notAfterTime;  // the certificate's notAfter as Unix time
    std::optional<long long> secondsLeft;   // until the certificate's notAfter
    std::optional<long long> daysLeft;
};

// The result of a check across the user's stores ("check").
struct CheckDocument {
    std::string checkedAt;        // ISO 8601 UTC
    long long checkedAtTime = 0;  // the same as Unix time
    std::string user;             // the login name of the user checked
    int warnDays = 30;
    std::string source;  // the repository address or the ZIP file
    // "up-to-date", "renewal-waiting", "expires-soon", "store-not-checked" or "stopped"
    std::string result;
    std::string error;  // why the check stopped; empty otherwise
    std::vector<CheckRowRecord> rows;
    int exitStatus = 0;
};

// The check as one JSON object (UTF-8, ends with a line feed).
std::string WriteCheckJson(const CheckDocument& document);

// The check in the Prometheus text exposition format, as node_exporter's textfile
// collector reads it: per certificate its expiry as Unix time and (when the lookup
// succeeded) whether a renewal waits, labelled with user, store, subject, issuer and
// fingerprint; and the check's own time, success and stores not checked, labelled with the
// user, so that the files of several users in one folder never hold the same series.
std::string WriteCheckPrometheus(const CheckDocument& document);

// The version of the "check" document kind.
constexpr int kCheckDocumentVersion = 1;
