/*
 * Stands between the front end and the reading of one store. Messages go out with the store's name
 * added, while errors, a lack of certificates and unanswered questions are remembered, to be asked
 * for once the reading is over.
 */
#include "StoreScopedInterface.h"

#include <utility>

#include "common/Format.h"
#include "common/StringTable.h"

namespace {

constexpr unsigned kStringTextAndStore = 444;

}  // namespace

StoreScopedInterface::StoreScopedInterface(UserInterface& inner, std::string storeName,
                                           std::optional<std::string> file)
    : ForwardingInterface(inner), storeName_(std::move(storeName)), file_(std::move(file)) {}

std::string StoreScopedInterface::Named(const std::string& text) const {
    return VtrCommon::FormatText(VtrCommon::LoadString(kStringTextAndStore).c_str(),
                                 storeName_.c_str(), text.c_str());
}

FailureReason StoreScopedInterface::NotReadReason() const {
    // A message that was told wins over a cancelled question, since it says more. With neither,
    // the reason carries only its kind.
    if (!reason_.empty()) return {FailureKind::StoreNotRead, {}, reason_};
    if (cancelled_) return {FailureKind::StoreQuestionCancelled, {}, {}};
    return {FailureKind::StoreNotRead, {}, {}};
}

void StoreScopedInterface::ShowMessage(const std::string& text, MessageIcon icon) {
    // Information messages are not noted, so they cannot replace an earlier error as the reason.
    if (icon == MessageIcon::Error || icon == MessageIcon::Warning) reason_ = text;
    inner_.ShowMessage(Named(text), icon);
}

void StoreScopedInterface::ShowPlainMessage(const std::string& text) {
    inner_.ShowPlainMessage(Named(text));
}

void StoreScopedInterface::ShowFileMessage(const std::string& text, MessageIcon icon, RunFile) {
    // Goes through this class's own ShowMessage, so the text is named and noted like any other.
    ShowMessage(text, icon);
}

void StoreScopedInterface::ShowNoCertificates() {
    empty_ = true;
}

std::optional<std::string> StoreScopedInterface::ChooseFileToOpen(RunFile file) {
    if (file_) return file_;
    return ForwardingInterface::ChooseFileToOpen(file);
}
