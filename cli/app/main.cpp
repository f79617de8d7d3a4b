/*
 * Sets up the process before RunCli, whose status is returned if EndByStopSignal returns.
 */
#include "cli/CliMain.h"
#include "platform/ProcessHardening.h"
#include "platform/StopSignals.h"

int main(int argc, char** argv) {
    ForbidCoreDumps();
    InstallStopSignalHandlers();
    const int status = RunCli(argc, argv);
    EndByStopSignal();
    return status;
}
