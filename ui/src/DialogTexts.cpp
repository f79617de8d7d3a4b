/*
 * Looks up dialog texts by key in a tab-separated resource that is parsed once, on first use, and
 * then shared by later calls. Each lookup picks the English or Hungarian text by the language
 * current at that moment, so the table needs no reload when the language changes.
 */
#include "ui/DialogTexts.h"

#include <QFile>
#include <QHash>
#include <QStringList>

#include "common/StringTable.h"
#include "ui/UiResources.h"

namespace {

struct Texts {
    QString english;
    QString hungarian;
};

QHash<QString, Texts> ParseDialogTexts(const QString& tsv) {
    QHash<QString, Texts> table;
    for (QString line : tsv.split(u'\n')) {
        if (line.endsWith(u'\r')) line.chop(1);
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        const QStringList fields = line.split(u'\t');
        // A usable line is key, English, Hungarian; with a repeated key the later line wins.
        if (fields.size() != 3) continue;
        table.insert(fields[0], Texts{fields[1], fields[2]});
    }
    return table;
}

const QHash<QString, Texts>& Table() {
    static const QHash<QString, Texts> table = [] {
        InitUiResources();
        QFile file(QStringLiteral(":/certrefresh/dialog_texts.tsv"));
        // The empty table is kept too, so after a failed open every lookup returns an empty
        // string.
        if (!file.open(QIODevice::ReadOnly)) return QHash<QString, Texts>();
        return ParseDialogTexts(QString::fromUtf8(file.readAll()));
    }();
    return table;
}

}  // namespace

QString DialogText(std::string_view key) {
    const auto& table = Table();
    const auto it =
        table.constFind(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
    if (it == table.constEnd()) return {};
    return VtrCommon::CurrentLanguage() == VtrCommon::Language::Hungarian ? it->hungarian
                                                                          : it->english;
}

QStringList DialogTextKeys() {
    QStringList keys = Table().keys();
    keys.sort();
    return keys;
}
