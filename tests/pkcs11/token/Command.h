#pragma once

#include <string>
#include <vector>

// Runs a program (no shell) and returns its standard output; throws std::runtime_error with
// the program's output when it cannot start or exits with a non-zero status.
std::string RunCommandOrThrow(const std::vector<std::string>& arguments);
