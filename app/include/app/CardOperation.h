#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "app/ProposalModel.h"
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
    // Set by the worker once it ran the install step, whatever that step's result; the
    // install step runs only when the delete succeeded or there was nothing to delete.
    bool oldRemoved = false;
    // Borrowed from the token content: the certificate object as it was read, which the
    // delete step confirms and writes back when the install fails.
    const CertificateObject* oldObject = nullptr;
    // Set by the worker when the new certificate was written.
    bool installed = false;
    // The task-list lines of the two steps (BuildCardTaskTexts numbers them); kNoTask for a
    // step the operation does not have.
    static constexpr size_t kNoTask = static_cast<size_t>(-1);
    size_t deleteTask = kNoTask;
    size_t installTask = kNoTask;
    // Set by the worker when a step failed: which step or call ("C_DestroyObject",
    // "C_CreateObject", ...) and why, in English.
    bool failed = false;
    std::string failedStep;
    std::string reason;
};

// The operations of the rows to apply (ProposalModel::RowsToApply), in row order: a delete
// of the old certificate object for Delete and DeleteAndInstall, an install of the chosen
// renewed certificate for Install and DeleteAndInstall.
std::vector<CardOperation> BuildCardOperations(const ProposalModel& model);

// One line per step: "Delete old certificate: %s" before "Install new certificate: %s", with
// the label (bytes that are not UTF-8 shown as U+FFFD).
std::vector<std::string> BuildCardTaskTexts(const std::vector<CardOperation>& operations);

// Numbers the steps as BuildCardTaskTexts lists them: each operation's deleteTask and
// installTask become the positions of its lines.
void NumberCardTasks(std::vector<CardOperation>& operations);

// The worker: runs the steps in order and reports each through `progress` with its line
// index. Nothing stops the run, and no certificate is lost on the way:
// - an install that cannot be attempted (unusable ID or label, a certificate that does
//   not encode) runs neither step and marks both lines failed;
// - the delete runs only when the handle still names the certificate that was read;
// - a failed delete skips the install of the same operation;
// - a failed install after a successful delete writes the old certificate back.
// Each refusal and failure writes an event. Sets `reinsertTokenAdvised` when the token's
// certificates changed. Touches only the module, the operations and the flag.
void RunCardOperations(PKCS11Base& pkcs11, std::vector<CardOperation>& operations,
                       bool& reinsertTokenAdvised, ProgressSink& progress);
