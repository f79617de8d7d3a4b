/*
 * Converts between the program's UTF-8 strings and Qt's, and turns file filters separated by bars
 * into Qt's form. Text on its way to Qt first passes through MaskControlCharacters; the way back
 * encodes it unchanged.
 */
#include "ui/QtText.h"

#include <QStringList>

#include "common/DisplayText.h"
#include "common/StringTable.h"

QString ToQString(std::string_view utf8) {
    const std::string display = VtrCommon::MaskControlCharacters(utf8);
    return QString::fromUtf8(display.data(), static_cast<qsizetype>(display.size()));
}

QString ToQStringLines(std::string_view utf8) {
    const std::string display = VtrCommon::MaskControlCharacters(utf8, VtrCommon::LineFeeds::Keep);
    return QString::fromUtf8(display.data(), static_cast<qsizetype>(display.size()));
}

std::string ToUtf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

SecretString ToSecretUtf8(const QString& text) {
    QByteArray bytes = text.toUtf8();
    SecretString secret(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    // Must come after the secret is built, since the constructor reads these bytes.
    WipeBytes(bytes.data(), static_cast<size_t>(bytes.size()));
    return secret;
}

QString LoadQString(unsigned number) {
    return ToQString(VtrCommon::LoadString(number));
}

namespace {

// "*.pfx; *.p12" -> "*.pfx *.p12"; "*.*" -> "*".
QString QtPatternList(const QString& patterns) {
    QStringList result;
    for (const QString& part : patterns.split(u';', Qt::SkipEmptyParts)) {
        const QString pattern = part.trimmed();
        if (pattern.isEmpty()) continue;
        result.append(pattern == QStringLiteral("*.*") ? QStringLiteral("*") : pattern);
    }
    return result.join(u' ');
}

// "Text files (*.txt)" -> "Text files"; a text without a trailing group is kept.
QString WithoutTrailingPatternGroup(const QString& display) {
    const QString trimmed = display.trimmed();
    if (!trimmed.endsWith(u')')) return trimmed;
    const qsizetype open = trimmed.lastIndexOf(u'(');
    // Without an opening bracket, or with one at the very start, the text is kept, so that a
    // display text such as "(*.txt)" does not end up empty.
    if (open <= 0) return trimmed;
    return trimmed.left(open).trimmed();
}

}  // namespace

// "Text files (*.txt)|*.txt|All files (*.*)|*.*||" becomes "Text files (*.txt);;All files (*)".
// The group in the display text is dropped and rebuilt from the patterns, so it does not appear
// twice. A last display text without a pattern part is ignored.
QString ToQtFileFilter(std::string_view filter) {
    const QStringList parts = ToQString(filter).split(u'|');
    QStringList filters;
    // Pairs of display text and patterns; the list ends at the first empty display text.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        filters.append(WithoutTrailingPatternGroup(parts[i]) + QStringLiteral(" (") +
                       QtPatternList(parts[i + 1]) + u')');
    }
    return filters.join(QStringLiteral(";;"));
}
