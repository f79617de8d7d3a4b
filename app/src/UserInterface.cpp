/*
 * Composes messages from loaded strings and store texts, then hands them to the basic message and
 * password calls.
 */
#include "app/UserInterface.h"

#include "app/ChangeTexts.h"
#include "common/StringTable.h"

namespace {

constexpr unsigned kStringNoCertificates = 302;
constexpr unsigned kStringIncorrectPassword = 238;

}  // namespace

// The file kind is ignored here, so this shows the same as ShowMessage.
void UserInterface::ShowFileMessage(const std::string& text, MessageIcon icon, RunFile) {
    ShowMessage(text, icon);
}

void UserInterface::ShowNoCertificates() {
    ShowPlainMessage(VtrCommon::LoadString(kStringNoCertificates));
}

std::optional<SecretString> UserInterface::AskPfxPasswordAgain(const std::string& pfxPath) {
    ShowFileMessage(VtrCommon::LoadString(kStringIncorrectPassword), MessageIcon::Error,
                    RunFile::PfxFile);
    return AskPfxPassword(pfxPath);
}

void UserInterface::ShowSkippedStores(const std::vector<SkippedStore>& stores) {
    std::string text;
    for (const SkippedStore& store : stores) {
        // The break precedes each later entry: texts A and B become two lines without a trailing
        // break.
        if (!text.empty()) text += '\n';
        text += SkippedStoreText(store);
    }
    if (!text.empty()) ShowMessage(text, MessageIcon::Warning);
}
