#pragma once

#include <QString>

#include <string>
#include <vector>

class QPrinter;

// The document name of a printed report and the file name offered when saving it.
QString ReportDocumentName();

// Prints the report lines on `printer`: a fixed-pitch font, the first line at (50, 50)
// device units, each further line one text height lower. A line wider than the page (less
// 50 units on either side) goes on over the next lines, broken after a blank where it can
// be. A line that would pass the page's bottom edge starts a new page, again at (50, 50). A
// document or page that cannot be started is reported with ReportApiError ("CDC::StartDoc" /
// "CDC::StartPage") and a message box; returns false then.
bool PrintReportLines(QPrinter& printer, const std::vector<std::string>& lines);
