#include "StorePasswordQuestion.h"

#include "app/UserInterface.h"
#include "stores/NssPersonalStore.h"

StorePasswordQuestion::StorePasswordQuestion(UserInterface& ui) {
    SetStorePasswordPrompt([&ui](const std::string& storeName, bool previousRefused) {
        return ui.AskStorePassword(storeName, previousRefused);
    });
}

StorePasswordQuestion::~StorePasswordQuestion() {
    SetStorePasswordPrompt(nullptr);
}
