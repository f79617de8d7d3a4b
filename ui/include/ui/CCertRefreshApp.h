#pragma once

#include <string>

#include "ui/CCertRefreshDlg.h"

// The application object: start-up, the store choice shown modally, shut-down. The
// QApplication must exist before InitInstance is called (main creates it first).
class CCertRefreshApp {
  public:
    // `argc`/`argv` as given to main, before Qt removes its own options.
    CCertRefreshApp(int argc, const char* const* argv);

    // The arguments after the program name joined by single blanks; the workflow compares
    // it with its archive switch.
    const std::string& CommandLineTail() const { return commandLineTail_; }

    // The renewal run started by OK in the store choice.
    void SetWorkflowRunner(WorkflowRunner runner) { runner_ = std::move(runner); }

    // Start-up in order (organisation, title and message boxes, event source, the
    // cryptographic library), then the store choice modally; when it closes, whatever
    // its result, the cryptographic library and the event source are released.
    // Returns the process exit code.
    int InitInstance();

  private:
    std::string commandLineTail_;
    WorkflowRunner runner_;
};
