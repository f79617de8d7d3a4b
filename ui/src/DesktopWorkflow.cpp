/*
 * Fits the renewal workflow to the desktop by wrapping the repository lookup in a wait dialog and
 * packing the services into a runner. The runner owns the services it was given, so it can be
 * called repeatedly, each time with a store choice, a parent widget and a new user interface
 * object.
 */
#include "ui/DesktopWorkflow.h"

#include <QApplication>

#include <utility>

#include "app/ArchiveSwitch.h"
#include "app/RenewalWorkflow.h"
#include "ui/CPleaseWaitDlg.h"
#include "ui/DesktopUserInterface.h"

RepositoryLookup WaitingRepositoryLookup(RepositoryLookup lookup) {
    return [lookup = std::move(lookup)](const std::string& queryBody, std::string& errorText,
                                        Cancellation& cancellation, RenewalFilter& filter) {
        OwnedCertificateSet found;
        std::string text;
        CPleaseWaitDlg::RunWhileWaiting(
            QApplication::activeModalWidget(),
            [&] { found = lookup(queryBody, text, cancellation, filter); }, &cancellation);
        errorText = std::move(text);
        return found;
    };
}

WorkflowRunner MakeDesktopWorkflowRunner(std::string commandLineTail, WorkflowServices services) {
    // An empty function stays empty, because a wrapper around it would look callable.
    if (services.queryRepository) {
        services.queryRepository = WaitingRepositoryLookup(std::move(services.queryRepository));
    }
    const bool archiveSwitch = IsArchiveSwitch(commandLineTail);
    return [archiveSwitch, services = std::move(services)](int storeChoice, QWidget& parent) {
        DesktopUserInterface ui(parent);
        const WorkflowResult result =
            RunRenewalWorkflow(StoreKindAtPosition(storeChoice), archiveSwitch, ui, services);
        return result.reachedRenewStep ? WorkflowRunEnd::ReachedRenewDialog
                                       : WorkflowRunEnd::StoppedEarly;
    };
}
