#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "app/ProposalModel.h"
#include "common/FailureReason.h"
#include "pkcs11/Cryptoki.h"

class PKCS11Base;
class ProgressSink;
struct CertificateObject;
struct TokenContent;

// One change on the card: delete the old certificate object, write a renewed certificate
// under the label and ID of the object it replaces or completes, or both.
struct CardOperation {
    size_t row = 0;                                  // the proposal row it carries out
    std::string label;                               // raw bytes of the object's label
    std::string id;                                  // the object's ID as hex
    CK_OBJECT_HANDLE oldHandle = CK_INVALID_HANDLE;  // the certificate object to delete
    X509* newCertificate = nullptr;                  // borrowed: the certificate to write
    // Borrowed: the CA certificates of the path that verified `newCertificate`, written
    // after it went in (see WriteCardAuthorities).
    std::vector<X509*> authorities;
    // The old object is an extra copy of a certificate another object holds under the same
    // ID: it is deleted only while another certificate object stays under that ID.
    bool extraCopy = false;
    // Set by the worker when the old certificate object is gone from the token.
    bool oldRemoved = false;
    // Borrowed from the token content: the certificate object as it was read, which the
    // delete step confirms and writes back when the install fails.
    const CertificateObject* oldObject = nullptr;
    // Set by the worker when the new certificate was written and read back.
    bool installed = false;
    // Set by the worker when a step failed: the first failure's step or call and why (with
    // the token layer's error as its detail where it gave one).
    bool failed = false;
    std::string failedStep;
    FailureReason reason;
};

// The operations of the rows to apply (ProposalModel::RowsToApply), in row order: a delete
// of the old certificate object for Delete and DeleteAndInstall, an install of the chosen
// renewed certificate for Install and DeleteAndInstall.
std::vector<CardOperation> BuildCardOperations(const ProposalModel& model);

// One line per step: "Install new certificate: %s" before "Delete old certificate: %s", with
// the label (bytes that are not UTF-8 shown as U+FFFD).
std::vector<std::string> BuildCardTaskTexts(const std::vector<CardOperation>& operations);

// The worker: runs the steps in order and reports each through `progress` with its line
// index. Nothing stops the run, and a key never loses its certificate on the way:
// - an install that cannot be attempted (unusable ID or label, a certificate that does
//   not encode) runs neither step and marks both lines failed;
// - nothing is replaced or deleted unless the handle still names the certificate that was
//   read;
// - a replacement writes the new certificate beside the old one (same ID and label),
//   reads it back, confirms the old handle still names the old certificate, and only then
//   destroys the old object;
// - on a token that refuses a second certificate under one ID the old one is deleted
//   first, after it was saved durably in the journal (CardJournal.h); a failed install
//   writes it back, and the entry is removed once the token holds either certificate.
// - once an operation's new certificate is on the token, the CA certificates of its path
//   that the token lacks are written as authority certificates; they change nothing else.
// Each refusal and failure writes an event. Sets `reinsertTokenAdvised` when the token's
// certificates changed. Touches only the module, the operations, the flag and the journal.
void RunCardOperations(PKCS11Base& pkcs11, std::vector<CardOperation>& operations,
                       bool& reinsertTokenAdvised, ProgressSink& progress);
