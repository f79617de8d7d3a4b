/*
 * Turns the rows of a proposal model into records of plain text and flags, one per row in the
 * model's order. Certificates become optional sub-records with times in UTC, and enum values
 * become fixed keywords. Fields that do not apply to a row are left at their defaults.
 */
#include "app/RenewalRecords.h"

#include <openssl/asn1.h>

#include <ctime>

#include "app/StoreKinds.h"
#include "certs/CertificateDescription.h"
#include "certs/CommonName.h"
#include "certs/Fingerprint.h"

namespace {

// ISO 8601 UTC text of a certificate time; empty when it cannot be read.
std::string IsoTime(const ASN1_TIME* time) {
    std::tm tm{};
    // The null check must come first: ASN1_TIME_to_tm would turn a null time into the current
    // time.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return {};
    // A four-digit year gives 20 characters, as in "2025-01-31T12:00:00Z", plus the terminator.
    char buffer[32];
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return {};
    return buffer;
}

std::string RowKindKeyword(ProposalRowKind kind) {
    switch (kind) {
        case ProposalRowKind::CardCertificate:
            return "card-certificate";
        case ProposalRowKind::CardKey:
            return "card-key";
        // Breaks out to the final return, which also gives a value outside the enum a keyword.
        case ProposalRowKind::StoreCertificate:
            break;
    }
    return "store-certificate";
}

}  // namespace

std::optional<CertificateRecord> DescribeCertificateRecord(X509* certificate) {
    // Lets callers pass a row's certificate without checking whether it has one.
    if (certificate == nullptr) return std::nullopt;
    CertificateRecord record;
    record.fingerprint = GetCertificateFingerprint(certificate);
    record.subject = GetSubjectCommonName(certificate);
    record.issuer = GetIssuerCommonName(certificate);
    record.notBefore = IsoTime(X509_get0_notBefore(certificate));
    record.notAfter = IsoTime(X509_get0_notAfter(certificate));
    record.description = GetCertificateDescription(certificate);
    return record;
}

std::string OperationKeyword(RowOperation operation) {
    switch (operation) {
        case RowOperation::Delete:
            return "delete";
        case RowOperation::Install:
            return "install";
        case RowOperation::DeleteAndInstall:
            return "delete-and-install";
        case RowOperation::None:
            break;
    }
    return "none";
}

std::vector<RenewalRowRecord> ProposalRecords(const ProposalModel& model) {
    std::vector<RenewalRowRecord> records;
    for (size_t row = 0; row < model.RowCount(); ++row) {
        RenewalRowRecord record;
        // Recorded rows count from 1, while the model's count from 0.
        record.row = row + 1;
        record.kind = RowKindKeyword(model.RowKind(row));
        record.oldCertificate = DescribeCertificateRecord(model.OldCertificate(row));
        record.newCertificate = DescribeCertificateRecord(model.ShownCertificate(row));
        record.operation = OperationKeyword(model.Operation(row));
        record.ticked = model.IsChecked(row);
        record.refused = model.Refusal(row) != RenewalRefusal::None;
        // The refused certificate and the reason code are filled in only for a refused row.
        if (record.refused) {
            record.refusedCertificate = DescribeCertificateRecord(model.RefusedCertificate(row));
            record.reasonCode = RenewalRefusalKeyword(model.Refusal(row));
        }
        record.signatureUnchecked = model.SignatureUnchecked(row);
        // With a single store its name would tell nothing apart, so the field stays unset.
        if (model.StoreCount() > 1) record.store = model.StoreName(row);
        // Only card rows get a label and an identifier, both taken in the model's raw form.
        if (model.RowKind(row) != ProposalRowKind::StoreCertificate) {
            record.label = model.RawLabel(row);
            record.identifier = model.RawId(row);
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::string StoreKeyword(StoreKindId choice) {
    return StoreKindFor(choice).keyword;
}
