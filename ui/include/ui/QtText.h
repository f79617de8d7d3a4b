#pragma once

#include <QString>

#include <string>
#include <string_view>

// Conversions between the core's UTF-8 texts and Qt's QString. Only ui/ uses QString.

// Bytes that are not well-formed UTF-8 are shown as U+FFFD.
QString ToQString(std::string_view utf8);
std::string ToUtf8(const QString& text);

// String `number` of the string table in the current language.
QString LoadQString(unsigned number);

// Turns a string-table file filter, "Text files (*.txt)|*.txt|All files (*.*)|*.*||",
// into Qt's form, "Text files (*.txt);;All files (*)". A display text's own trailing
// "(...)" is replaced by the pattern list, patterns are separated by blanks, and "*.*"
// becomes "*" so that files without an extension are listed too.
QString ToQtFileFilter(std::string_view filter);
