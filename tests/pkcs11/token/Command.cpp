/*
 * Starts a program, waits for its result and turns a non-zero exit code into an exception that
 * carries the command line and both output streams.
 */
#include "token/Command.h"

#include <stdexcept>

#include "support/Process.h"

std::string RunCommandOrThrow(const std::vector<std::string>& arguments) {
    const TestSupport::ProcessResult result = TestSupport::RunProcess(arguments);
    if (result.exitCode != 0) {
        std::string command;
        for (const std::string& argument : arguments) command += argument + " ";
        throw std::runtime_error(command + "failed: " + result.output + result.errors);
    }
    return result.output;
}
