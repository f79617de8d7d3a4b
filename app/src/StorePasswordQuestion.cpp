#include "StorePasswordQuestion.h"

#include "app/UserInterface.h"
#include "platform/EventLog.h"
#include "stores/NssPersonalStore.h"

StorePasswordQuestion::StorePasswordQuestion(UserInterface& ui) {
    SetStorePasswordPrompt([&ui](const std::string& storeName, bool previousRefused) {
        if (previousRefused) {
            ReportEvent(EVENTLOG_WARNING_TYPE,
                        "The password given for " + storeName + " was refused");
        }
        return ui.AskStorePassword(storeName, previousRefused);
    });
}

StorePasswordQuestion::~StorePasswordQuestion() {
    SetStorePasswordPrompt(nullptr);
}
