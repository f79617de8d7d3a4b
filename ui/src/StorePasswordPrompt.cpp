#include "ui/StorePasswordPrompt.h"

#include <QApplication>
#include <QThread>

#include "common/StringTable.h"
#include "ui/CPasswordDialog.h"

namespace {

constexpr unsigned kStringIncorrectPassword = 238;

std::optional<SecretString> AskOnGuiThread(const std::string& storeName, bool previousRefused) {
    CPasswordDialog dialog(
        storeName, CPasswordDialog::Subject::Token, QApplication::activeModalWidget(),
        previousRefused ? VtrCommon::LoadString(kStringIncorrectPassword) : std::string());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Password().Copy();
}

}  // namespace

std::optional<SecretString> AskStorePasswordInDialog(const std::string& storeName,
                                                     bool previousRefused) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return std::nullopt;
    if (QThread::currentThread() == application->thread()) {
        return AskOnGuiThread(storeName, previousRefused);
    }
    // Widgets belong to the user-interface thread; another thread waits for the answer.
    std::optional<SecretString> answer;
    QMetaObject::invokeMethod(
        application,
        [&answer, &storeName, previousRefused] {
            answer = AskOnGuiThread(storeName, previousRefused);
        },
        Qt::BlockingQueuedConnection);
    return answer;
}
