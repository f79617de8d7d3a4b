#include "app/UserInterface.h"

#include "common/StringTable.h"

namespace {

constexpr unsigned kStringNoCertificates = 302;

}  // namespace

void UserInterface::ShowFileMessage(const std::string& text, MessageIcon icon, RunFile) {
    ShowMessage(text, icon);
}

void UserInterface::ShowNoCertificates() {
    ShowPlainMessage(VtrCommon::LoadString(kStringNoCertificates));
}
