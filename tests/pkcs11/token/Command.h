#pragma once

#include <string>
#include <vector>

// Runs a program (looked up in PATH) with the given arguments, no shell involved.
struct CommandResult {
    int exitCode = -1;   // -1 when it could not be started or did not exit normally
    std::string output;  // standard output and standard error together
};

CommandResult RunCommand(const std::vector<std::string>& arguments);

// Runs the command and throws std::runtime_error with its output when it fails.
std::string RunCommandOrThrow(const std::vector<std::string>& arguments);
