#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "common/SecretString.h"

// Conversions between the core's UTF-8 texts and Qt's QString. Only ui/ uses QString.

// Bytes that are not well-formed UTF-8, control characters (line ends too) and
// bidirectional overrides are shown as U+FFFD: names from certificates, tokens and
// servers cannot break a label apart or turn its text around.
QString ToQString(std::string_view utf8);
// The same for a text of several lines: the line ends stay.
QString ToQStringLines(std::string_view utf8);
std::string ToUtf8(const QString& text);
// A typed secret leaving its widget: UTF-8 in a SecretString; the conversion's own buffer is
// wiped.
SecretString ToSecretUtf8(const QString& text);

// String `number` of the string table in the current language.
QString LoadQString(unsigned number);

// Turns a string-table file filter, "Text files (*.txt)|*.txt|All files (*.*)|*.*||",
// into Qt's form, "Text files (*.txt);;All files (*)". A display text's own trailing
// "(...)" is replaced by the pattern list, patterns are separated by blanks, and "*.*"
// becomes "*" so that files without an extension are listed too.
QString ToQtFileFilter(std::string_view filter);
