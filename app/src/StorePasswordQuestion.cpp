#include "StorePasswordQuestion.h"

#include <atomic>

#include "app/UserInterface.h"
#include "platform/EventLog.h"
#include "stores/NssPersonalStore.h"

namespace {

// Who answers now. Changed only on the user-interface thread while no worker asks; read
// by the prompt, which may run on a worker thread.
std::atomic<UserInterface*> g_asking{nullptr};

}  // namespace

StorePasswordQuestion::StorePasswordQuestion(UserInterface& ui) : previous_(g_asking.load()) {
    g_asking.store(&ui);
    if (previous_ != nullptr) return;
    SetStorePasswordPrompt([](const std::string& storeName, bool previousRefused) {
        if (previousRefused) {
            ReportEvent(EVENTLOG_WARNING_TYPE,
                        "The password given for " + storeName + " was refused");
        }
        UserInterface* asking = g_asking.load();
        if (asking == nullptr) return std::optional<SecretString>();
        return asking->AskStorePassword(storeName, previousRefused);
    });
}

StorePasswordQuestion::~StorePasswordQuestion() {
    g_asking.store(previous_);
    if (previous_ == nullptr) SetStorePasswordPrompt(nullptr);
}
