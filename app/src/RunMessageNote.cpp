/*
 * Notes each message before passing it on to the wrapped interface. There is one noted text and no
 * history: a later message replaces it, and an unanswered question clears it.
 */
#include "RunMessageNote.h"

#include "common/StringTable.h"

namespace {

constexpr unsigned kStringNoCertificates = 302;

}  // namespace

void RunMessageNote::Note(const std::string& text) {
    // Events are English: a text of the table is named in English, another as shown.
    lastMessage_ = VtrCommon::EnglishText(text);
}

void RunMessageNote::ShowMessage(const std::string& text, MessageIcon icon) {
    Note(text);
    ForwardingInterface::ShowMessage(text, icon);
}

void RunMessageNote::ShowPlainMessage(const std::string& text) {
    Note(text);
    ForwardingInterface::ShowPlainMessage(text);
}

void RunMessageNote::ShowFileMessage(const std::string& text, MessageIcon icon, RunFile file) {
    Note(text);
    ForwardingInterface::ShowFileMessage(text, icon, file);
}

void RunMessageNote::ShowNoCertificates() {
    // This message arrives without a text, so it is loaded from the table, directly in English.
    lastMessage_ = VtrCommon::LoadString(kStringNoCertificates, VtrCommon::Language::English);
    ForwardingInterface::ShowNoCertificates();
}
