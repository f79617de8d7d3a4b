#pragma once

#include <string>

#include "app/ResultReport.h"

// Reports for the dialog and printing tests. Row i has the old fingerprint
// FakeFingerprint('o', i) and, unless it failed, the new fingerprint FakeFingerprint('n', i).
std::string FakeFingerprint(char kind, int index);

// The file a failed row i was to write: its reason says the name was taken.
std::string SampleFailedFile(int index);

// `rows` rows; every row whose position is in `failedRows` failed (in the new file
// SampleFailedFile(i), whose name was taken), the others were done.
ResultReport SampleReport(int rows, std::initializer_list<int> failedRows = {},
                          const std::string& newFile = {});
