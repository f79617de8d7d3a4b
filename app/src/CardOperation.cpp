#include "app/CardOperation.h"

#include "app/UserInterface.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "common/UtfConverter.h"
#include "pkcs11/PKCS11Base.h"
#include "pkcs11/TokenContent.h"

namespace {

constexpr unsigned kStringDeleteOld = 295;
constexpr unsigned kStringInstallNew = 296;

X509* FindRenewed(const NewCertificateMap& renewed, const std::string& fingerprint) {
    if (fingerprint.empty()) return nullptr;
    const auto found = renewed.find(fingerprint);
    return found == renewed.end() ? nullptr : found->second;
}

std::string TaskText(unsigned format, const std::string& label) {
    const std::string shown = UtfConverter::ToDisplayUtf8(label);
    return VtrCommon::FormatText(VtrCommon::LoadString(format).c_str(), shown.c_str());
}

}  // namespace

std::vector<CardOperation> BuildCardOperations(const ProposalModel& model) {
    std::vector<CardOperation> operations;
    const TokenContent* content = model.Source().tokenContent;
    if (content == nullptr) return operations;
    for (const auto& [handle, choice] : model.TickedCardChoices()) {
        if (const CertificateObject* object = content->GetCertificateObject(handle)) {
            if (choice == object->GetFingerprint()) continue;
            operations.push_back(
                {object->label, object->id, handle, FindRenewed(model.Renewed(), choice), false});
        } else if (const PublicKeyObject* key = content->GetPublicKeyObject(handle)) {
            if (choice.empty()) continue;
            operations.push_back({key->label, key->id, CK_INVALID_HANDLE,
                                  FindRenewed(model.Renewed(), choice), false});
        }
    }
    return operations;
}

std::vector<std::string> BuildCardTaskTexts(const std::vector<CardOperation>& operations) {
    std::vector<std::string> texts;
    for (const CardOperation& operation : operations) {
        if (operation.oldHandle != CK_INVALID_HANDLE) {
            texts.push_back(TaskText(kStringDeleteOld, operation.label));
        }
        if (operation.newCertificate != nullptr) {
            texts.push_back(TaskText(kStringInstallNew, operation.label));
        }
    }
    return texts;
}

void RunCardOperations(PKCS11Base& pkcs11, std::vector<CardOperation>& operations,
                       bool& reinsertTokenAdvised, ProgressSink& progress) {
    progress.WorkStarted();
    size_t step = 0;
    for (CardOperation& operation : operations) {
        bool goOn = true;
        if (operation.oldHandle != CK_INVALID_HANDLE) {
            progress.TaskStarted(step);
            goOn = pkcs11.DestroyObject(operation.oldHandle);
            if (goOn) reinsertTokenAdvised = true;
            progress.TaskEnded(step, goOn);
            ++step;
        }
        if (operation.newCertificate != nullptr) {
            // The new certificate is written only after its predecessor is gone; a skipped
            // install keeps its line untouched.
            if (goOn) {
                progress.TaskStarted(step);
                const bool written = pkcs11.CreateCertificate(operation.id, operation.label, 0,
                                                              operation.newCertificate);
                if (written) reinsertTokenAdvised = true;
                progress.TaskEnded(step, written);
                operation.oldRemoved = true;
            }
            ++step;
        }
    }
    progress.WorkFinished();
}
