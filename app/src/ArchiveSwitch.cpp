/*
 * Joins the arguments after the program name with single spaces and compares that whole text with
 * the archive switch.
 */
#include "app/ArchiveSwitch.h"

std::string CommandLineTail(const std::vector<std::string>& arguments) {
    std::string tail;
    // Index 0 is skipped: {"app", "x", "y"} gives "x y", and {"app"} gives an empty tail.
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (i > 1) tail += ' ';
        tail += arguments[i];
    }
    return tail;
}

std::string CommandLineTail(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return CommandLineTail(arguments);
}

bool IsArchiveSwitch(std::string_view commandLineTail) {
    return commandLineTail == kArchiveSwitch;
}
