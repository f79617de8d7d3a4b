#pragma once

#include <string>
#include <string_view>
#include <vector>

// The command-line switch that takes the new certificates from a ZIP file.
inline constexpr std::string_view kArchiveSwitch = "/certs_from_zip_file";

// The command-line tail: the arguments after the program name joined by single blanks.
std::string CommandLineTail(const std::vector<std::string>& arguments);
std::string CommandLineTail(int argc, const char* const* argv);

// True only when the whole tail is exactly the switch (case-sensitive, nothing around it).
bool IsArchiveSwitch(std::string_view commandLineTail);
