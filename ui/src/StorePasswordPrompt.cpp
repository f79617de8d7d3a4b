/*
 * Asks for a token's password in a modal dialog, from whichever thread needs it, while a
 * StorePasswordPromptScope has the prompt installed. No answer means that the dialog was not
 * accepted or that no application object exists.
 */
#include "ui/StorePasswordPrompt.h"

#include <QApplication>
#include <QThread>

#include "stores/NssPersonalStore.h"
#include "ui/CPasswordDialog.h"

namespace {

std::optional<SecretString> AskOnGuiThread(const std::string& tokenName) {
    CPasswordDialog dialog(tokenName, CPasswordDialog::Subject::Token,
                           QApplication::activeModalWidget());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Password().Copy();
}

}  // namespace

std::optional<SecretString> AskStorePasswordInDialog(const std::string& tokenName) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return std::nullopt;
    if (QThread::currentThread() == application->thread()) return AskOnGuiThread(tokenName);
    // Widgets belong to the user-interface thread; another thread waits for the answer.
    std::optional<SecretString> answer;
    // Capturing locals by reference works only because this call blocks until the lambda has run.
    QMetaObject::invokeMethod(
        application, [&answer, &tokenName] { answer = AskOnGuiThread(tokenName); },
        Qt::BlockingQueuedConnection);
    return answer;
}

StorePasswordPromptScope::StorePasswordPromptScope() {
    SetStorePasswordPrompt(&AskStorePasswordInDialog);
}

StorePasswordPromptScope::~StorePasswordPromptScope() {
    // Clears the prompt instead of restoring an earlier one, so scopes must not be nested.
    SetStorePasswordPrompt(nullptr);
}
