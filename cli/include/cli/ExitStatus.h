#pragma once

// Exit statuses of certrefresh-cli.
enum ExitStatus : int {
    kExitDone = 0,             // the run reached its end (also after a dry run or a "no")
    kExitStopped = 1,          // the run stopped early, with a message or a cancelled question
    kExitUsage = 2,            // wrong options, or a question that needs a terminal
    kExitOperationFailed = 3,  // the run reached its end but a renewal operation failed
    kExitRenewalWaiting = 5,   // a check: a renewed certificate waits to be installed
    kExitExpiresSoon = 6,      // a check: a certificate expires soon and has no renewal
};
