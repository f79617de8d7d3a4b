#pragma once

#include <iosfwd>

#include "cli/CliOptions.h"

// certrefresh-cli --check: looks at every store, prints the result in the chosen format (or
// writes it atomically to --output), shows a desktop reminder with --notify, and returns
// the check's exit status (cli/ExitStatus.h).
int RunCheckCommand(const CliOptions& options, std::ostream& out, std::ostream& err);
