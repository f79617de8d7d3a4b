/*
 * Makes the process undumpable, so a crash leaves no core file.
 */
#include "platform/ProcessHardening.h"

#include <sys/prctl.h>

bool ForbidCoreDumps() {
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}
