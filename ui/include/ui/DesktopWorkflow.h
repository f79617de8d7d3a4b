#pragma once

#include <string>

#include "app/WorkflowServices.h"
#include "ui/CCertRefreshDlg.h"

// The runner behind the store choice's OK: one renewal run with the desktop's dialogs.
// The whole command-line tail equal to "/certs_from_zip_file" takes the renewed
// certificates from a ZIP file the user chooses. The repository request runs on a thread
// of its own behind a "please wait" window (WaitingRepositoryLookup).
WorkflowRunner MakeDesktopWorkflowRunner(std::string commandLineTail,
                                         WorkflowServices services = DefaultWorkflowServices());

// The lookup run off the user-interface thread while a modal "please wait" window keeps the
// windows painted; what it returns, and when, is unchanged.
RepositoryLookup WaitingRepositoryLookup(RepositoryLookup lookup);
