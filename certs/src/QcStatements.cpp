/*
 * Decodes DER into QC_STATEMENTS and QC_TYPE structures and frees them, driven by the ASN.1 item
 * tables at the end. Those describe a sequence of statements, each an identifier with an optional
 * value, and a plain sequence of identifiers. A type's decoder and deleter must name the same
 * table, since it tells OpenSSL which nested parts to allocate and free.
 */
#include "certs/QcStatements.h"

void QcStatementsDeleter::operator()(QC_STATEMENTS* statements) const {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(statements), ASN1_ITEM_rptr(QC_STATEMENTS));
}

void QcTypeDeleter::operator()(QC_TYPE* types) const {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(types), ASN1_ITEM_rptr(QC_TYPE));
}

QcStatementsPtr DecodeQcStatements(const unsigned char* der, long length) {
    if (der == nullptr || length <= 0) return nullptr;
    // The decoder advances der, which is this function's own copy, so the caller's pointer stays
    // put. Undecodable input gives a null result.
    return QcStatementsPtr(reinterpret_cast<QC_STATEMENTS*>(
        ASN1_item_d2i(nullptr, &der, length, ASN1_ITEM_rptr(QC_STATEMENTS))));
}

QcTypePtr DecodeQcType(const unsigned char* der, long length) {
    if (der == nullptr || length <= 0) return nullptr;
    return QcTypePtr(
        reinterpret_cast<QC_TYPE*>(ASN1_item_d2i(nullptr, &der, length, ASN1_ITEM_rptr(QC_TYPE))));
}

// The ASN.1 item tables (kept as OpenSSL lays them out).
// clang-format off
ASN1_SEQUENCE(QC_STATEMENT) = {
    ASN1_SIMPLE(QC_STATEMENT, statementId, ASN1_OBJECT),
    ASN1_OPT(QC_STATEMENT, statementInfo, ASN1_ANY),
} ASN1_SEQUENCE_END(QC_STATEMENT)

IMPLEMENT_ASN1_FUNCTIONS(QC_STATEMENT)

ASN1_ITEM_TEMPLATE(QC_STATEMENTS) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, QcStatements, QC_STATEMENT)
ASN1_ITEM_TEMPLATE_END(QC_STATEMENTS)

ASN1_ITEM_TEMPLATE(QC_TYPE) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, QcTypes, ASN1_OBJECT)
ASN1_ITEM_TEMPLATE_END(QC_TYPE)
