#pragma once

// ASN.1 types of the ETSI qualified-certificate statements (ETSI EN 319 412-5) carried in
// the qcStatements extension (1.3.6.1.5.5.7.1.3):
//   QC_STATEMENTS ::= SEQUENCE OF QC_STATEMENT
//   QC_STATEMENT  ::= SEQUENCE { statementId OBJECT IDENTIFIER, statementInfo ANY OPTIONAL }
//   QC_TYPE       ::= SEQUENCE OF OBJECT IDENTIFIER   (statementInfo of a QcType statement)

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/safestack.h>

#include <memory>

struct QC_STATEMENT {
    ASN1_OBJECT* statementId;
    ASN1_TYPE* statementInfo;  // absent: nullptr
};
DECLARE_ASN1_FUNCTIONS(QC_STATEMENT)

// Typed stack helpers (sk_QC_STATEMENT_num, sk_QC_STATEMENT_value, ...).
DEFINE_STACK_OF(QC_STATEMENT)

using QC_STATEMENTS = STACK_OF(QC_STATEMENT);
using QC_TYPE = STACK_OF(ASN1_OBJECT);
DECLARE_ASN1_ITEM(QC_STATEMENTS)
DECLARE_ASN1_ITEM(QC_TYPE)

// Owning holders; both free through their ASN.1 item.
struct QcStatementsDeleter {
    void operator()(QC_STATEMENTS* statements) const;
};
struct QcTypeDeleter {
    void operator()(QC_TYPE* types) const;
};
using QcStatementsPtr = std::unique_ptr<QC_STATEMENTS, QcStatementsDeleter>;
using QcTypePtr = std::unique_ptr<QC_TYPE, QcTypeDeleter>;

// Decoders; nullptr when the DER does not decode as the type.
QcStatementsPtr DecodeQcStatements(const unsigned char* der, long length);
QcTypePtr DecodeQcType(const unsigned char* der, long length);
