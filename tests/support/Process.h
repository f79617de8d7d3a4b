#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

struct ProcessResult {
    int exitCode = -1;   // the exit status, or -1 when the child did not exit normally
    int signal = 0;      // the terminating signal, 0 when the child exited
    std::string output;  // everything written to stdout
    std::string errors;  // everything written to stderr
};

struct ProcessOptions {
    std::string input;                     // written to the child's stdin
    std::vector<std::string> environment;  // "NAME=value", added or replacing
    std::optional<std::filesystem::path> workingDirectory;
};

// Runs argv[0] (looked up in PATH when it has no slash) with exactly these arguments, no
// shell in between, and waits for it. Throws std::runtime_error when it cannot be started.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The openssl command of the system.
ProcessResult RunOpenssl(const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

}  // namespace TestSupport
