/*
 * Builds made-up result reports whose texts follow from the row index alone, so a test can work
 * out what a row must show. The fingerprint and failed-file helpers are separate functions, which
 * lets tests call them for the expected values.
 */
#include "SampleReports.h"

#include <algorithm>
#include <cstdio>

std::string FakeFingerprint(char kind, int index) {
    char digits[16];
    // Index 26 becomes "0000001a", which makes the whole fingerprint 32 + 8 = 40 characters.
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(index));
    // Old fingerprints start with zeros, new ones with f's; the index makes them unique.
    return std::string(32, kind == 'o' ? '0' : 'f') + digits;
}

std::string SampleFailedFile(int index) {
    return "/home/user/user" + std::to_string(index) + "_20281214.p12";
}

ResultReport SampleReport(int rows, std::initializer_list<int> failedRows,
                          const std::string& newFile) {
    ResultReport report;
    if (!newFile.empty()) report.newFiles.push_back(newFile);
    for (int i = 0; i < rows; ++i) {
        ResultReportRow row;
        row.oldDescription = "Signing certificate - Subject: User " + std::to_string(i);
        row.oldFingerprint = FakeFingerprint('o', i);
        // A position in failedRows outside 0 to rows - 1 matches no row and has no effect.
        row.succeeded = std::find(failedRows.begin(), failedRows.end(), i) == failedRows.end();
        if (row.succeeded) {
            row.newDescription = "Signing certificate - Subject: User " + std::to_string(i);
            row.newFingerprint = FakeFingerprint('n', i);
        } else {
            row.place = ChangePlace::NewFile;
            row.where = SampleFailedFile(i);
            row.reason = {FailureKind::NewFileTaken, row.where, {}};
        }
        report.rows.push_back(std::move(row));
    }
    return report;
}
