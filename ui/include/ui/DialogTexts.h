#pragma once

#include <QString>
#include <QStringList>

#include <string_view>

// Texts of the dialog layouts (captions, labels, buttons, list entries) that are not in
// the numbered string table, by name, in the current language. They live in the resource
// file dialog_texts.tsv ("key<TAB>English<TAB>Hungarian"). Unknown keys give "".
QString DialogText(std::string_view key);

// Every key of the table, for checks that nothing is missing.
QStringList DialogTextKeys();
