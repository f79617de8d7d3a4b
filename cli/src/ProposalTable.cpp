/*
 * Renders a proposal model as plain text: one numbered block per row, each field on an indented
 * line of its own. FormatProposalTable picks the fields row by row and AddField writes them,
 * escaping each value so that a line break inside a certificate name cannot start what looks like
 * another field. The model is only read, and the text comes back as one string.
 */
#include "cli/ProposalTable.h"

#include "certs/Fingerprint.h"
#include "common/DisplayText.h"
#include "common/StringTable.h"

namespace {

constexpr unsigned kStringRenewCertificates = 297;
constexpr unsigned kStringOldFingerprint = 292;
constexpr unsigned kStringNewFingerprint = 293;
constexpr const char* kIndent = "    ";

// Values come from certificates and tokens: shown with their control characters escaped.
void AddField(std::string& text, const std::string& label, const std::string& value) {
    text += kIndent;
    text += label;
    text += ':';
    // An empty value (no operation, no validity) leaves no trailing blank.
    if (!value.empty()) text += ' ' + VtrCommon::EscapeControlCharacters(value);
    text += '\n';
}

}  // namespace

std::string FormatProposalTable(const ProposalModel& model) {
    using VtrCommon::LoadString;
    std::string text = LoadString(kStringRenewCertificates) + "\n";
    for (size_t row = 0; row < model.RowCount(); ++row) {
        text += model.IsChecked(row) ? "[x] " : "[ ] ";
        // The model counts rows from 0 and the text from 1: row 0 is headed "1.".
        text += std::to_string(row + 1) + ".\n";
        if (model.IsColumnVisible(kColumnStore)) {
            AddField(text, ProposalModel::ColumnHeading(kColumnStore), model.StoreName(row));
        }
        AddField(text, ProposalModel::ColumnHeading(kColumnOldCertificate),
                 model.CellText(row, kColumnOldCertificate));
        // A row without its own fingerprint gets no such line at all, while an empty cell still
        // prints its label.
        if (!model.OwnFingerprint(row).empty()) {
            AddField(text, LoadString(kStringOldFingerprint), model.OwnFingerprint(row));
        }
        AddField(text, ProposalModel::ColumnHeading(kColumnNewCertificate),
                 model.CellText(row, kColumnNewCertificate));
        // The refused certificate is looked up only when none is shown; with neither, the
        // fingerprint line is left out.
        if (X509* shown = model.ShownCertificate(row)) {
            AddField(text, LoadString(kStringNewFingerprint), GetCertificateFingerprint(shown));
        } else if (X509* refused = model.RefusedCertificate(row)) {
            AddField(text, LoadString(kStringNewFingerprint), GetCertificateFingerprint(refused));
        }
        AddField(text, ProposalModel::ColumnHeading(kColumnValidity),
                 model.CellText(row, kColumnValidity));
        AddField(text, ProposalModel::ColumnHeading(kColumnOperation),
                 model.CellText(row, kColumnOperation));
        if (model.RowKind(row) != ProposalRowKind::StoreCertificate) {
            AddField(text, ProposalModel::ColumnHeading(kColumnLabel), model.RawLabel(row));
            AddField(text, ProposalModel::ColumnHeading(kColumnIdentifier), model.RawId(row));
        }
    }
    return text;
}
