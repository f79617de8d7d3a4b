#include "ui/UiResources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void RegisterCertRefreshResources() {
    Q_INIT_RESOURCE(certrefresh_ui);
}

void InitUiResources() {
    static const bool registered = [] {
        RegisterCertRefreshResources();
        return true;
    }();
    (void)registered;
}
