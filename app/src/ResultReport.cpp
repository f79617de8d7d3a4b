/*
 * Turns the outcome of a renewal into report rows, the rows into lines of text, and the lines into
 * a saved file. The rows are first drafted from the processed certificates and the map of old to
 * new fingerprints; the fuller builder then corrects them with the applied changes and appends
 * rows for leftover changes and for refusals. The texts for one row are chosen from its refusal,
 * success, place and reason, so a builder has to fill these before any text is asked for. The
 * report and the lines carry everything from step to step, and nothing is kept here between calls.
 */
#include "app/ResultReport.h"

#include <algorithm>
#include <vector>

#include "app/ChangeTexts.h"
#include "certs/Fingerprint.h"
#include "common/DisplayText.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "platform/ApiError.h"
#include "platform/OutputFile.h"

namespace {

// Numbers of texts in the string table. Several of the texts serve as format strings below, so
// their placeholders have to agree with the arguments passed along with them.
constexpr unsigned kNewPfxFileLabel = 108;
constexpr unsigned kFingerprintOfOldLabel = 292;
constexpr unsigned kFingerprintOfNewLabel = 293;
constexpr unsigned kOldCertificateLabel = 298;
constexpr unsigned kNewCertificateLabel = 299;
constexpr unsigned kFailedLine = 479;
constexpr unsigned kResultLabel = 701;
constexpr unsigned kFailed = 702;
constexpr unsigned kFailedInPlace = 703;
constexpr unsigned kFailedCertificate = 704;
constexpr unsigned kFailedBecause = 705;
constexpr unsigned kRenewedInPlace = 710;
constexpr unsigned kRenewalRefused = 830;
constexpr unsigned kSkippedStoreLabel = 945;
constexpr const char* kRowSeparator = "----------------";

// Whether the report's rows went to more than one place.
bool SeveralPlaces(const ResultReport& report) {
    // Comparing each placed row with the first placed one is enough: rows that all equal it also
    // equal each other, and one difference settles the answer. Rows without a place are passed
    // over, so one placed row among unplaced ones still counts as a single place.
    const ResultReportRow* placed = nullptr;
    for (const ResultReportRow& row : report.rows) {
        if (row.where.empty()) continue;
        if (placed == nullptr) {
            placed = &row;
        } else if (row.place != placed->place || row.where != placed->where) {
            return true;
        }
    }
    return false;
}

}  // namespace

ResultReport BuildResultReport(const NewCertificateMap& newCertificates,
                               const CertificateSet& processedCertificates,
                               const std::map<std::string, std::string>& renewedFingerprints,
                               const std::string& newFile, const CertificateDescriber& describe) {
    ResultReport report;
    if (!newFile.empty()) report.newFiles.push_back(newFile);
    for (X509* oldCertificate : processedCertificates) {
        ResultReportRow row;
        row.oldFingerprint = GetCertificateFingerprint(oldCertificate);
        row.oldDescription = describe(oldCertificate);
        // The map alone decides success here. A missing entry and an entry with an empty new
        // fingerprint are treated alike: the row is not marked as succeeded and names no new
        // certificate.
        if (const auto renewed = renewedFingerprints.find(row.oldFingerprint);
            renewed != renewedFingerprints.end() && !renewed->second.empty()) {
            row.succeeded = true;
            row.newFingerprint = renewed->second;
            // The new certificate may be missing from the map, or be there as null. The row then
            // still counts as renewed and shows its new fingerprint, with an empty description.
            if (const auto found = newCertificates.find(row.newFingerprint);
                found != newCertificates.end() && found->second != nullptr) {
                row.newDescription = describe(found->second);
            }
        }
        report.rows.push_back(std::move(row));
    }
    return report;
}

ResultReport BuildResultReport(const NewCertificateMap& newCertificates,
                               const RenewalOutcome& outcome,
                               const CertificateDescriber& describe) {
    // A first draft with one row for each processed certificate. Its success flags come from
    // fingerprints only, so they can be wrong for a certificate held in several stores until the
    // changes are matched below.
    ResultReport report = BuildResultReport(newCertificates, outcome.processedCertificates,
                                            outcome.renewedFingerprints, outcome.newFile, describe);
    // Each row takes a change of its own: the same certificate held in two stores is two
    // rows and two changes, and one may fail where the other succeeded, although both share
    // one entry of renewedFingerprints.
    std::vector<bool> taken(outcome.changes.size(), false);
    // Finds the first unused change for the row's old fingerprint and marks it as used, so that no
    // change serves two rows; null when none is left. The pointer leads into outcome.changes,
    // which does not change during this function.
    const auto takeChange = [&](const ResultReportRow& row,
                                bool sameResult) -> const AppliedChange* {
        for (size_t i = 0; i < outcome.changes.size(); ++i) {
            const AppliedChange& change = outcome.changes[i];
            if (taken[i] || change.oldFingerprint != row.oldFingerprint) continue;
            if (sameResult && change.succeeded != row.succeeded) continue;
            taken[i] = true;
            return &change;
        }
        return nullptr;
    };
    const auto describeNew = [&](ResultReportRow& row, const std::string& fingerprint) {
        row.newFingerprint = fingerprint;
        // Cleared first, because the draft may have described another certificate: a fingerprint
        // that is not in the map must not keep the old description beside it.
        row.newDescription.clear();
        if (const auto found = newCertificates.find(fingerprint);
            found != newCertificates.end() && found->second != nullptr) {
            row.newDescription = describe(found->second);
        }
    };
    const auto takeDetails = [&](ResultReportRow& row, const AppliedChange& change) {
        // Success is only taken away here, never given. That is why the loop over leftover changes
        // sets succeeded itself before it calls this.
        if (!change.succeeded) row.succeeded = false;
        // A failed row still names the renewed certificate it was to put in place.
        if (!change.succeeded || row.newFingerprint.empty()) {
            describeNew(row, change.newFingerprint);
        }
        row.alreadyThere = change.alreadyThere;
        row.reason = change.reason;
        row.place = change.place;
        row.where = change.where;
        row.storeName = change.storeName;
    };
    for (ResultReportRow& row : report.rows) {
        // A change whose result agrees with the draft is preferred, and any other is taken only
        // when none agrees. Say A has two rows, both drafted as succeeded, and its changes are
        // failed, then succeeded: the first row takes the second change, and the second row falls
        // back to the failed one and becomes a failed row.
        const AppliedChange* change = takeChange(row, true);
        if (change == nullptr) change = takeChange(row, false);
        if (change != nullptr) takeDetails(row, *change);
    }
    // Changes that matched no processed certificate (a card key that had none, written
    // with its renewal) are rows of the report too, named as the proposals named them.
    for (size_t i = 0; i < outcome.changes.size(); ++i) {
        // This also picks up a further change for a fingerprint whose rows have each taken one
        // already, so every change ends up in exactly one row.
        if (taken[i]) continue;
        const AppliedChange& change = outcome.changes[i];
        ResultReportRow row;
        row.succeeded = change.succeeded;
        row.oldDescription = change.oldText;
        // A change without an old fingerprint shows its mark in that column instead.
        row.oldFingerprint = change.oldFingerprint.empty() ? change.oldMark : change.oldFingerprint;
        takeDetails(row, change);
        report.rows.push_back(std::move(row));
    }
    // A run over several stores writes a new file for each PKCS#12 file: each one is named,
    // not only the one the outcome kept last.
    std::vector<std::string> written;
    for (const AppliedChange& change : outcome.changes) {
        // Two certificates written to the same file name it once. The search through the list
        // keeps the paths in the order of the changes, which a sorted set would lose.
        if (change.succeeded && change.place == ChangePlace::NewFile && !change.where.empty() &&
            std::find(written.begin(), written.end(), change.where) == written.end()) {
            written.push_back(change.where);
        }
    }
    // The collected paths replace the single path the draft took from the outcome, so that path is
    // not listed twice. It stays only when no change recorded a new file.
    if (!written.empty()) report.newFiles = std::move(written);
    // Refusals are added after the matching, so these rows cannot use up a change that belongs to
    // another row. Either certificate may be null, which leaves its half of the row blank.
    for (const RefusedRenewal& refused : outcome.refused) {
        ResultReportRow row;
        if (refused.oldCertificate != nullptr) {
            row.oldFingerprint = GetCertificateFingerprint(refused.oldCertificate);
            row.oldDescription = describe(refused.oldCertificate);
        }
        if (refused.refusedCertificate != nullptr) {
            row.newFingerprint = GetCertificateFingerprint(refused.refusedCertificate);
            row.newDescription = describe(refused.refusedCertificate);
        }
        // These rows never have succeeded set. The refusal is what keeps ResultReportLines from
        // printing them as failures.
        row.refusal = refused.refusal;
        report.rows.push_back(std::move(row));
    }
    report.skippedStores = outcome.skippedStores;
    return report;
}

// Gives an empty text for a row whose certificate was not already in place. The one-line form
// below does not look at that flag, so its caller has to pick the rows.
std::string ResultReportAlreadyThere(const ResultReportRow& row) {
    return row.alreadyThere ? ChangeAlreadyThereText(row.place, row.where, row.storeName)
                            : std::string();
}

std::string ResultReportAlreadyThereLine(const ResultReportRow& row) {
    return ChangeAlreadyThereLine(row.oldDescription, row.oldFingerprint, row.newFingerprint,
                                  row.place, row.where, row.storeName);
}

// Chooses among three texts. Without a place it is the bare failure, or the failure with its
// reason when there is one; with a place it is always the text that names the place, even if the
// reason is empty.
std::string ResultReportFailure(const ResultReportRow& row) {
    using VtrCommon::LoadString;
    const std::string reason = FailureReasonText(row.reason);
    if (row.where.empty()) {
        return reason.empty()
                   ? LoadString(kFailed)
                   : VtrCommon::FormatText(LoadString(kFailedBecause).c_str(), reason.c_str());
    }
    return VtrCommon::FormatText(LoadString(kFailedInPlace).c_str(),
                                 ChangePlaceText(row.place, row.where, row.storeName).c_str(),
                                 reason.c_str());
}

// Unlike ResultReportFailure, this names the old certificate as well, so the line can stand alone
// without the labelled lines around it.
std::string ResultReportFailureLine(const ResultReportRow& row) {
    using VtrCommon::LoadString;
    const std::string reason = FailureReasonText(row.reason);
    if (row.where.empty()) {
        const std::string failed =
            VtrCommon::FormatText(LoadString(kFailedCertificate).c_str(),
                                  row.oldDescription.c_str(), row.oldFingerprint.c_str());
        // The text used without a place has no slot for a reason, so the reason is joined on here,
        // after a colon, and the colon is left out when there is none.
        return reason.empty() ? failed : failed + ": " + reason;
    }
    return VtrCommon::FormatText(
        LoadString(kFailedLine).c_str(), row.oldDescription.c_str(), row.oldFingerprint.c_str(),
        ChangePlaceText(row.place, row.where, row.storeName).c_str(), reason.c_str());
}

std::string ResultReportRefusal(const ResultReportRow& row) {
    return VtrCommon::FormatText(VtrCommon::LoadString(kRenewalRefused).c_str(),
                                 RenewalRefusalText(row.refusal).c_str());
}

std::vector<std::string> ResultReportLines(const ResultReport& report) {
    using VtrCommon::LoadString;
    std::vector<std::string> lines;
    // Rows that went to several places (a run over every store) each say where.
    const bool severalPlaces = SeveralPlaces(report);
    // Shared by the rows and the skipped stores, so a separator stands between entries and never
    // before the first. Two rows and one skipped store give two separators; the new files at the
    // end get none.
    bool first = true;
    for (const ResultReportRow& row : report.rows) {
        if (!first) lines.emplace_back(kRowSeparator);
        first = false;
        // These four pairs of label and value are written for each row, also when a value is
        // empty, so a failed row has the same layout as a renewed one.
        lines.push_back(LoadString(kOldCertificateLabel));
        lines.push_back(row.oldDescription);
        lines.push_back(LoadString(kFingerprintOfOldLabel));
        lines.push_back(row.oldFingerprint);
        lines.push_back(LoadString(kNewCertificateLabel));
        lines.push_back(row.newDescription);
        lines.push_back(LoadString(kFingerprintOfNewLabel));
        lines.push_back(row.newFingerprint);
        // The order of the tests matters. A refused row also lacks succeeded and would read as a
        // plain failure if that were asked first, and alreadyThere counts only for a row that
        // succeeded. An ordinary success gets a result only when the report covers several places.
        if (row.refusal != RenewalRefusal::None) {
            lines.push_back(LoadString(kResultLabel));
            lines.push_back(ResultReportRefusal(row));
        } else if (!row.succeeded) {
            lines.push_back(LoadString(kResultLabel));
            lines.push_back(ResultReportFailure(row));
        } else if (row.alreadyThere) {
            lines.push_back(LoadString(kResultLabel));
            lines.push_back(ResultReportAlreadyThere(row));
        } else if (severalPlaces && !row.where.empty()) {
            lines.push_back(LoadString(kResultLabel));
            lines.push_back(VtrCommon::FormatText(
                LoadString(kRenewedInPlace).c_str(),
                ChangePlaceText(row.place, row.where, row.storeName).c_str()));
        }
    }
    for (const SkippedStore& store : report.skippedStores) {
        if (!first) lines.emplace_back(kRowSeparator);
        first = false;
        lines.push_back(LoadString(kSkippedStoreLabel));
        lines.push_back(SkippedStoreText(store));
    }
    for (const std::string& path : report.newFiles) {
        lines.push_back(LoadString(kNewPfxFileLabel));
        lines.push_back(path);
    }
    return lines;
}

std::string ResultReportFileText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        // A description may hold a line break or a terminal sequence of its own: the saved
        // report shows it as an escape, so each line stays one line.
        text += VtrCommon::EscapeControlCharacters(line);
        // Added after the escaping, which would otherwise turn this line break into visible text
        // as well. The last line gets one too, and no lines at all give an empty text.
        text += "\r\n";
    }
    return text;
}

bool SaveResultReport(const std::string& path, const std::vector<std::string>& lines,
                      bool showMessageBox, const ReplaceCheck& mayReplace) {
    // A failed save never leaves half a report in place of an old file; the report keeps
    // the permissions of the file it replaces.
    OutputFileOptions options;
    options.mode = OutputFileMode::KeepReplaced;
    options.mayReplace = mayReplace;
    OutputFileError error;
    // The caller gets false both for a refusal and for a failed call. The error itself is not
    // handed on, so a failed call has to be reported here.
    if (!WriteOutputFile(path, ResultReportFileText(lines), options, error)) {
        // A refusal is the caller's to tell.
        if (error.call != "refused") ReportApiError(error.call, error.code, showMessageBox);
        return false;
    }
    return true;
}
