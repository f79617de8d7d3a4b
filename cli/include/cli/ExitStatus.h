#pragma once

// Exit statuses of certrefresh-cli. The same table stands in --help, the man page and the
// README.
enum ExitStatus : int {
    kExitDone = 0,             // renewed as chosen, or a dry run that showed proposals
    kExitStopped = 1,          // stopped early (a message, a cancelled question, the end of
                               // the input), or the proposals were declined
    kExitUsage = 2,            // wrong options, or a question that needs a terminal
    kExitOperationFailed = 3,  // an operation failed: a renewal, or writing the report
    kExitNothingToRenew = 4,   // no certificate has a renewal to propose
    kExitRenewalWaiting = 5,   // a check: a renewed certificate waits to be installed
    kExitExpiresSoon = 6,      // a check: a certificate expires soon and has no renewal
    kExitStoreNotChecked = 7,  // a check: a store that was found or named could not be
                               // checked (5 and 6 win)
    kExitInterrupted = 130,    // Ctrl-C at a question (128 + SIGINT, as the shells count)
};
