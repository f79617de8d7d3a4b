/*
 * Shows the fields of one certificate in a read-only dialog with three tabs: a form of single-line
 * fields, a text dump and the PEM text. ViewCertificate starts from DER bytes: it has them read
 * into details first, and opens the modal dialog only if that succeeded, with an error message
 * otherwise. The constructor puts everything into widgets, so the dialog does not go back to the
 * details afterwards. Each form field carries its row's name as object name, which is what field()
 * searches by.
 */
#include "ui/CCertificateViewDlg.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "DialogLayout.h"
#include "common/StringTable.h"
#include "ui/DialogTexts.h"
#include "ui/MessageBoxes.h"
#include "ui/QtText.h"

namespace {

constexpr unsigned kCertificateTitle = 103;
constexpr unsigned kFailedToView = 113;

// Keeps the order given: "a" and "b" become "a, b". An empty list gives the "none" text, so that a
// missing usage does not look like a field left unfilled.
QString JoinedOrNone(const std::vector<std::string>& values) {
    if (values.empty()) return DialogText("viewer.none");
    QStringList texts;
    for (const std::string& value : values) texts.append(ToQString(value));
    return texts.join(QStringLiteral(", "));
}

// The bit count is added only when it is above zero, and is ignored when there is no key type to
// put it after.
QString KeyText(const CertificateDetails& details) {
    if (details.keyType.empty()) return DialogText("viewer.none");
    QString text = ToQString(details.keyType);
    if (details.keyBits > 0) {
        text += QStringLiteral(", ") + DialogText("viewer.key_bits").arg(details.keyBits);
    }
    return text;
}

// Unwrapped lines in a fixed-width font keep the columns of a dump aligned; long lines scroll
// sideways.
QPlainTextEdit* MonospaceText(const std::string& text, QWidget* parent) {
    auto* edit = new QPlainTextEdit(ToQStringLines(text), parent);
    edit->setReadOnly(true);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return edit;
}

}  // namespace

CCertificateViewDlg::CCertificateViewDlg(const CertificateDetails& details, QWidget* parent)
    : QDialog(parent) {
    const DialogUnits units(font());
    setWindowTitle(LoadQString(kCertificateTitle));
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setSizeGripEnabled(true);

    auto* general = new QWidget(this);
    auto* form = new QFormLayout(general);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // Each name is used twice: as the field's object name and, after "viewer.", as the key of its
    // label text. So "subject" is labelled by "viewer.subject", and renaming a row changes both
    // lookups.
    const std::pair<const char*, QString> rows[] = {
        {"subject", ToQString(details.subject)},
        {"issuer", ToQString(details.issuer)},
        {"serialNumber", ToQString(details.serialNumber)},
        {"notBefore", ToQString(details.notBefore)},
        {"notAfter", ToQString(details.notAfter)},
        {"sha1", ToQString(details.sha1Fingerprint)},
        {"sha256", ToQString(details.sha256Fingerprint)},
        {"publicKey", KeyText(details)},
        {"keyUsage", JoinedOrNone(details.keyUsage)},
        {"extendedKeyUsage", JoinedOrNone(details.extendedKeyUsage)},
    };
    for (const auto& [name, value] : rows) {
        auto* edit = new QLineEdit(value, general);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setReadOnly(true);
        // Setting the text leaves the cursor at its end; a value wider than the field would then
        // show its tail instead of its beginning.
        edit->setCursorPosition(0);
        form->addRow(DialogText(std::string("viewer.") + name), edit);
    }

    textDump_ = MonospaceText(details.textDump, this);
    textDump_->setObjectName(QStringLiteral("textDump"));
    pem_ = MonospaceText(details.pem, this);
    pem_->setObjectName(QStringLiteral("pemText"));

    pages_ = new QTabWidget(this);
    pages_->setObjectName(QStringLiteral("pages"));
    pages_->addTab(general, DialogText("viewer.general"));
    pages_->addTab(textDump_, DialogText("viewer.details"));
    pages_->addTab(pem_, DialogText("viewer.pem"));

    auto* close = MakeDialogButton(DialogText("result.close"), units, this);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(units.Margins(7, 7, 7, 7));
    layout->setSpacing(units.Y(7));
    layout->addWidget(pages_, 1);
    layout->addLayout(buttonRow);

    resize(InitialDialogSize(*this, units, 390, 220));
}

// Gives null for an unknown name. The dump and PEM pages are not QLineEdit widgets, so they are
// not found here.
QLineEdit* CCertificateViewDlg::field(const QString& name) const {
    return findChild<QLineEdit*>(name);
}

void ViewCertificate(QWidget* parent, const std::vector<unsigned char>& der) {
    const std::optional<CertificateDetails> details = ReadCertificateDetails(der);
    if (!details) {
        ShowQtMessageBox(VtrCommon::LoadString(kFailedToView), MessageIcon::Error);
        return;
    }
    CCertificateViewDlg viewer(*details, parent);
    viewer.exec();
}
