#include "cli/CliMain.h"
#include "platform/ProcessHardening.h"

int main(int argc, char** argv) {
    ForbidCoreDumps();
    return RunCli(argc, argv);
}
