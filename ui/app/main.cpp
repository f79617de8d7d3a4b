#include <QApplication>

#include "ui/CCertRefreshApp.h"
#include "ui/DesktopWorkflow.h"

int main(int argc, char** argv) {
    // The command line is read before Qt takes out the options it knows.
    CCertRefreshApp application(argc, argv);
    QApplication qtApplication(argc, argv);
    application.SetWorkflowRunner(MakeDesktopWorkflowRunner(application.CommandLineTail()));
    return application.InitInstance();
}
