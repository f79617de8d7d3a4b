#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/Terminal.h"

// certrefresh-cli: parses the options, prepares the process (event source, OpenSSL
// providers, message and password handlers), runs one renewal and returns the exit status
// (cli/ExitStatus.h).
int RunCli(int argc, char** argv);
int RunCli(const std::vector<std::string>& arguments, Terminal& terminal, std::ostream& out,
           std::ostream& err);
