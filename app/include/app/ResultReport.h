#pragma once

#include <openssl/x509.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/RenewalOutcome.h"
#include "certs/CertificateSet.h"

// The result of a renewal as the user is shown it: one row per old certificate on which
// an operation was attempted, and the paths of the new PKCS#12 files written (several in a
// run over every store).
// The desktop result dialog and the command line produce the same report text from it.

struct ResultReportRow {
    bool succeeded = false;  // a new certificate took the old one's place
    std::string oldDescription;
    std::string oldFingerprint;
    std::string newDescription;  // empty when failed or the new certificate is unknown
    std::string newFingerprint;  // empty when failed
    // Where the new certificate went, or when it failed was to go (`where` empty when not
    // known), and why it failed, as the store told (empty when not known). Initialised
    // here, so that rows written with their first five members alone stay complete.
    FailureReason reason{};
    ChangePlace place = ChangePlace::PersonalStore;
    std::string where{};
    // Succeeded because the place already held the renewed certificate (`place` and `where`
    // name it).
    bool alreadyThere = false;
    // Not tried: the renewal (`newDescription`, `newFingerprint`) was refused.
    RenewalRefusal refusal = RenewalRefusal::None;
    // The store as people know it ("Firefox — default-release"); empty when unknown.
    std::string storeName{};
};

struct ResultReport {
    std::vector<ResultReportRow> rows;
    // Every new file written (a PKCS#12 file's renewed copy), in the order of the rows;
    // empty when none.
    std::vector<std::string> newFiles;
    // The stores the run skipped (a run over several stores), each with why. Initialised
    // here, so that reports written with the rows and files alone stay complete.
    std::vector<SkippedStore> skippedStores{};
};

// The one-line text that names a certificate to the user (kind, subject).
using CertificateDescriber = std::function<std::string(X509* certificate)>;

// One row per member of `processedCertificates`, in the set's order. A row succeeded when
// `renewedFingerprints` maps the old fingerprint to a new one; the new description comes
// from the certificate `newCertificates` holds under that fingerprint (empty if none).
ResultReport BuildResultReport(const NewCertificateMap& newCertificates,
                               const CertificateSet& processedCertificates,
                               const std::map<std::string, std::string>& renewedFingerprints,
                               const std::string& newFile, const CertificateDescriber& describe);

// The same from the outcome of the apply step: each row says where its change went, and a
// failed row why, as the change recorded it, with the renewed certificate it was to put in
// place; every new file a change wrote is named. Changes without an old certificate among
// the processed ones (a card key that had none) follow, then the rows whose renewal was
// refused, each with its reason, and the stores the run skipped.
ResultReport BuildResultReport(const NewCertificateMap& newCertificates,
                               const RenewalOutcome& outcome, const CertificateDescriber& describe);

// What became of a failed row in the current user-interface language: "failed in <place>:
// <reason>", or "failed" when neither is known.
std::string ResultReportFailure(const ResultReportRow& row);

// A failed row as one sentence: "Failed: <old description> (<old fingerprint>) in <place>:
// <reason>", the same words as the command line's failure line.
std::string ResultReportFailureLine(const ResultReportRow& row);

// A refused row in the current user-interface language: "Renewal refused: <reason>".
std::string ResultReportRefusal(const ResultReportRow& row);

// A row that found its renewal already there, in the current user-interface language:
// "already there: the renewed certificate was already in <place>"; empty for other rows.
std::string ResultReportAlreadyThere(const ResultReportRow& row);

// An already-there row as one sentence: "Already there: <old description> (<old
// fingerprint>), new certificate <new fingerprint> in <place>", the same words as the
// command line's line for it.
std::string ResultReportAlreadyThereLine(const ResultReportRow& row);

// The report's lines in the current user-interface language: per row the four labelled
// values, and for a failed, refused or already-there row "Result" with what became of it (when the
// rows went to more than one place, a renewed row's "Result" says where too); rows
// separated by "----------------", then each skipped store ("Skipped store" and "<store> was
// skipped: <reason>"), then each new PKCS#12 file with its label.
std::vector<std::string> ResultReportLines(const ResultReport& report);

// The bytes of the saved report: every line in UTF-8 followed by CR LF, no byte-order mark.
std::string ResultReportFileText(const std::vector<std::string>& lines);

// Writes the report text to `path`, through a temporary file in the same folder that
// replaces the old file only when it is complete. A failure is reported with
// ReportApiError (event, and a message box when `showMessageBox`); returns false then, and
// an existing file stays as it was.
// `mayReplace`, when given, is asked about the file the path names at the moment it would
// be replaced (its device and inode then, after symbolic links); false leaves everything as
// it was and returns false without an event: the caller tells why.
using ReplaceCheck = std::function<bool(dev_t device, ino_t inode)>;
bool SaveResultReport(const std::string& path, const std::vector<std::string>& lines,
                      bool showMessageBox, const ReplaceCheck& mayReplace = nullptr);
