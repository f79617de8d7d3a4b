/*
 * Shows a message through the handler set for the process, or writes it to stderr as "word: text"
 * when none is set. A mutex guards the shared handler.
 */
#include "platform/MessageBox.h"

#include "common/DisplayText.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mutex;
MessageBoxHandler g_handler;
}  // namespace

const char* MessageIconWord(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return "error";
        case MessageIcon::Warning:
            return "warning";
        case MessageIcon::Information:
            return "information";
        case MessageIcon::Question:
            return "question";
    }
    return "information";
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard lock(g_mutex);
    g_handler = std::move(handler);
}

void ShowMessageBox(const std::string& text, MessageIcon icon) {
    // The handler is copied under the lock and called after it is released, so a handler may
    // itself show a message or set another handler without a deadlock.
    MessageBoxHandler handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_handler;
    }
    if (handler) {
        handler(text, icon);
    } else {
        std::fprintf(stderr, "%s: %s\n", MessageIconWord(icon),
                     VtrCommon::EscapeControlCharacters(text, VtrCommon::LineFeeds::Keep).c_str());
    }
}
